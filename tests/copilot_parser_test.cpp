/*
 * Checks how Copilot session documents are read and how a project is found for them. The same
 * texts go through the whole-document parser and the piece-by-piece reader, which must agree on
 * entries and refusals whatever the piece size. The later tests match paths against trusted
 * folders, search a timeline for the first path that matches, and load the configuration in which
 * those folders are listed. Tests that involve the user's home create a TempHome first, since `~`
 * is resolved against it.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "providers/github_copilot/parser.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::providers::github_copilot;
using korvel::test::TempHome;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
    return korvel::test::read_file(std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/copilot/" + name);
}

// Gives `text` `piece` bytes at a time (the last piece may be shorter).
ReadSome pieces_of(const std::string& text, std::size_t piece, std::size_t* handed = nullptr) {
    // The position lives inside the closure, so each call continues where the last one ended. A
    // 10-byte text in pieces of 4 gives 4, 4, 2 and then 0, which marks the end. The text is held
    // by reference and must outlive the reader, as must the counter behind `handed`, which
    // receives the running total.
    return [&text, piece, handed, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
        const std::size_t n = std::min({piece, cap, text.size() - at});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        if (handed) *handed = at;
        return n;
    };
}

// The outcome of one streamed read. The entries stand beside the head because they arrive through
// the callback, not in the result.
struct Streamed {
    Result<SessionHead> head;
    std::vector<TimelineEntry> entries;
};
// Entries taken before an error are still returned, with the error in `head`, so callers check
// `head` first.
Streamed read_streamed(const std::string& text, std::size_t piece) {
    std::vector<TimelineEntry> entries;
    auto head = read_session(pieces_of(text, piece), [&](TimelineEntry&& e) -> Status {
        entries.push_back(std::move(e));
        return {};
    });
    return {std::move(head), std::move(entries)};
}

// Takes any JSON value: a plain string gives the text form of the arguments, a parsed object gives
// the object form.
TimelineEntry entry_with_args(json arguments) {
    TimelineEntry e;
    e.other["arguments"] = std::move(arguments);
    return e;
}

}  // namespace

TEST(CopilotParser, ReadsARealisticSessionDocument) {
    auto s = parse_session(fixture("session_sample.json"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->session_id, "0b6d7e3c-2f41-4c55-9a0e-5d2f8c1e9a01");
    EXPECT_EQ(s->start_time, "2026-12-01T09:15:02.118Z");
    ASSERT_EQ(s->chat_messages.size(), 3u);
    // Message 1 calls a tool and has no content, while message 0 calls none. Both are valid.
    EXPECT_FALSE(s->chat_messages[1].content.has_value());
    ASSERT_EQ(s->chat_messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(s->chat_messages[1].tool_calls[0].function.name, "view");
    EXPECT_TRUE(s->chat_messages[0].tool_calls.empty());

    ASSERT_EQ(s->timeline.size(), 4u);
    EXPECT_EQ(s->timeline[0].timestamp, "2026-12-01T09:15:02.200Z");
    EXPECT_FALSE(s->timeline[2].timestamp.has_value());  // null
    // The timestamp is moved out of `other` into its own field. That holds for a null one too,
    // which becomes an absent value and not a null member.
    EXPECT_FALSE(s->timeline[0].other.contains("timestamp"));
    EXPECT_FALSE(s->timeline[2].other.contains("timestamp"));
    // An entry's own cwd is ordinary content and stays in `other`.
    EXPECT_EQ(s->timeline[3].other["cwd"], "/tmp/elsewhere");
}

TEST(CopilotParser, OtherMembersOfATimelineEntryComeOutInKeyOrderAtEveryLevel) {
    // The input has b before a and d before c. The dump must come out sorted in the outer object
    // and in the nested one, so that equal entries always give equal text.
    auto s = parse_session(R"({"sessionId":"s","startTime":"t","chatMessages":[],
        "timeline":[{"timestamp":null,"b":1,"a":{"d":1,"c":2}}]})");
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->timeline.size(), 1u);
    EXPECT_FALSE(s->timeline[0].timestamp);
    EXPECT_EQ(s->timeline[0].other.dump(), R"({"a":{"c":2,"d":1},"b":1})");
}

TEST(CopilotParser, MissingTimelineMeansEmptyAndMissingToolCallsMeansNone) {
    // The unknown member `extra` is ignored and does not make the document fail.
    auto s = parse_session(R"({"sessionId":"s","startTime":"t","chatMessages":[{"role":"user"}],"extra":[1,2]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->timeline.empty());
    EXPECT_TRUE(s->chat_messages[0].tool_calls.empty());
    EXPECT_FALSE(s->chat_messages[0].content);
}

TEST(CopilotParser, RefusesMalformedDocumentsAsAWhole) {
    // Ends in a comma, so each case only has to append the members it wants to spoil.
    const std::string ok_head = R"("sessionId":"s","startTime":"t",)";
    struct Case {
        const char* what;
        std::string doc;
        const char* needle;  // part of the reader's message
    };
    // Most cases break one rule in an otherwise acceptable document. Absent and null are different
    // things here: a missing `timeline` or `tool_calls` is accepted elsewhere in these tests, but
    // null is refused. A repeated key is refused even when both values are equal.
    const Case cases[] = {
        {"not JSON", "{", ""},
        {"trailing text", "{" + ok_head + R"("chatMessages":[]} x)", ""},
        {"top level array", "[]", "expected an object"},
        {"no sessionId", R"({"startTime":"t","chatMessages":[]})", "sessionId"},
        {"no startTime", R"({"sessionId":"s","chatMessages":[]})", "startTime"},
        {"no chatMessages", R"({"sessionId":"s","startTime":"t"})", "chatMessages"},
        {"sessionId a number", R"({"sessionId":1,"startTime":"t","chatMessages":[]})", "sessionId"},
        {"duplicate key", R"({"sessionId":"s","sessionId":"s","startTime":"t","chatMessages":[]})", "duplicate"},
        {"tool_calls null", "{" + ok_head + R"("chatMessages":[{"role":"a","tool_calls":null}]})", "tool_calls"},
        {"content a number", "{" + ok_head + R"("chatMessages":[{"role":"a","content":3}]})", "content"},
        {"message without role", "{" + ok_head + R"("chatMessages":[{}]})", "role"},
        {"function without arguments",
         "{" + ok_head + R"("chatMessages":[{"role":"a","tool_calls":[{"id":"1","type":"f","function":{"name":"n"}}]}]})",
         "arguments"},
        {"timeline element not an object", "{" + ok_head + R"("chatMessages":[],"timeline":[1]})", "timeline[0]"},
        {"timestamp a number", "{" + ok_head + R"("chatMessages":[],"timeline":[{"timestamp":5}]})", "timestamp"},
        {"timeline null", "{" + ok_head + R"("chatMessages":[],"timeline":null})", "timeline"},
    };
    for (const auto& c : cases) {
        auto s = parse_session(c.doc);
        ASSERT_FALSE(s) << c.what;
        // The message has to name the offending member, so that a document cannot pass this test
        // by failing for another reason.
        EXPECT_NE(s.error().find(c.needle), std::string::npos) << c.what << ": " << s.error();
        // The reader that goes piece by piece refuses the same documents.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            // One byte at a time splits every token, seven bytes cut at uneven places, and 1 MiB
            // offers more than any of these documents holds.
            auto streamed = read_streamed(c.doc, piece);
            ASSERT_FALSE(streamed.head) << c.what << " in pieces of " << piece;
            EXPECT_NE(streamed.head.error().find(c.needle), std::string::npos) << c.what << ": " << streamed.head.error();
        }
    }
}

// Read piece by piece, a document gives the entries, in the order and the
// form of the whole read, whatever the size of the pieces.
TEST(CopilotParser, ThePieceByPieceReaderAgreesWithTheWholeRead) {
    // The second document puts the timeline ahead of the session id and hides another `timeline`
    // inside `extra`, which must not be taken for the real one. It also has an escaped character
    // that small pieces cut in two. The third has no timeline at all, the last an empty one.
    const std::string docs[] = {
        fixture("session_sample.json"),
        R"({"timeline":[{"timestamp":null,"b":1,"a":{"d":1,"c":[2,{"f":"\u00e9"}]}},{"x":"y"}],"sessionId":"s",
           "extra":{"timeline":[1]},"startTime":"t","chatMessages":[{"role":"user"}]})",
        R"({"sessionId":"s","startTime":"t","chatMessages":[{"role":"user"}],"extra":[1,2]})",
        R"({"sessionId":"s","startTime":"t","chatMessages":[],"timeline":[]})",
    };
    for (const auto& text : docs) {
        auto whole = parse_session(text);
        ASSERT_TRUE(whole) << whole.error();
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64} << 10}) {
            // Names the document and the piece size in any failure below, since the same checks
            // run for every combination.
            SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(piece));
            auto streamed = read_streamed(text, piece);
            ASSERT_TRUE(streamed.head) << streamed.head.error();
            EXPECT_EQ(streamed.head->session_id, whole->session_id);
            EXPECT_EQ(streamed.head->start_time, whole->start_time);
            // The head reports how many bytes were read, which must be the full text and not just
            // the part up to the last entry.
            EXPECT_EQ(streamed.head->bytes, text.size());
            EXPECT_EQ(streamed.head->timeline_count, whole->timeline.size());
            ASSERT_EQ(streamed.entries.size(), whole->timeline.size());
            for (std::size_t i = 0; i < whole->timeline.size(); ++i) {
                EXPECT_EQ(streamed.entries[i].timestamp, whole->timeline[i].timestamp) << i;
                // Comparing dumps also compares key order, so the streamed entries must be sorted
                // in the same way as the parsed ones.
                EXPECT_EQ(streamed.entries[i].other.dump(), whole->timeline[i].other.dump()) << i;
            }
        }
    }
}

// Each entry is handed on as soon as it is whole, before the rest of the
// document is read: none is held until the end. An error of the taker or of
// the reading ends the reading with it.
TEST(CopilotParser, ThePieceByPieceReaderHandsEachEntryOnAsItComes) {
    std::string text = R"({"sessionId":"s","startTime":"t","chatMessages":[],"timeline":[)";
    for (int i = 0; i < 50; ++i)
        text += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"(","text":")" +
                std::string(200, 'x') + R"("})";
    text += "]}";
    std::size_t handed = 0;
    std::vector<std::size_t> read_when;  // how much text was read when each entry came
    // The source updates `handed` before it returns a piece, so the callback sees how much text
    // the reader had asked for when the entry was completed.
    auto head = read_session(pieces_of(text, 256, &handed), [&](TimelineEntry&&) -> Status {
        read_when.push_back(handed);
        return {};
    });
    ASSERT_TRUE(head) << head.error();
    ASSERT_EQ(read_when.size(), 50u);
    // The opening takes 63 bytes and an entry with its comma at most 223, so 64 and 230 are upper
    // bounds, and one 256-byte piece may be read beyond them. Entry 0 must therefore arrive within
    // 64 + 230 + 256 = 550 bytes of a text of about 11200. A reader that collected entries until
    // the end would fail at once.
    for (std::size_t i = 0; i < read_when.size(); ++i)
        EXPECT_LE(read_when[i], 64 + (i + 1) * 230 + 256) << "entry " << i << " came after " << read_when[i] << " bytes";

    std::size_t taken = 0;
    auto stopped = read_session(pieces_of(text, 256), [&](TimelineEntry&&) -> Status {
        // The first two entries are accepted and the third returns an error. The count staying at
        // 3 shows that no further entry is handed over, and both message and code reach the caller
        // unchanged.
        return ++taken == 3 ? Status(err(ErrorCode::Busy, "enough")) : Status{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "enough");
    EXPECT_EQ(stopped.code(), ErrorCode::Busy);
    EXPECT_EQ(taken, 3u);

    // This source fails on its first call, and its message must come back without any added text.
    auto failed = read_session([](char*, std::size_t) -> Result<std::size_t> { return err(ErrorCode::Io, "Input/output error"); },
                               [](TimelineEntry&&) -> Status { return {}; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Input/output error");
}

TEST(CopilotParser, TrustedFolderMatchesByWholeComponentsAndTheLongestWins) {
    TempHome home;
    const std::string h = home.path().string();
    // An absent `want` means that no folder may match.
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> folders;
        std::optional<std::pair<std::string, std::string>> want;  // name, cwd
    };
    // Matching goes by path component: `/a/project2/x` begins with the text `/a/proj`, yet
    // `project2` is another folder. Among several matches the length decides and not the position,
    // so `/a/b/c` beats `/a` listed before it and `/a/b` listed after it. The cwd is the folder as
    // configured with `~` expanded, so a trailing slash survives there but not in the name.
    const std::vector<Case> cases = {
        {"tilde folder", h + "/work/app/main.c", {"~/work"}, {{"work", h + "/work"}}},
        {"bare tilde is the home", h + "/x", {"~"}, {{home.path().filename().string(), h}}},
        {"sibling with a common prefix is not inside", "/a/project2/x", {"/a/proj"}, std::nullopt},
        {"sibling skipped, right folder found", "/a/project2/x", {"/a/proj", "/a/project2"},
         {{"project2", "/a/project2"}}},
        {"longest folder wins over an earlier shorter one", "/a/b/c/d.txt", {"/a", "/a/b/c", "/a/b"},
         {{"c", "/a/b/c"}}},
        {"the folder itself", "/srv/app", {"/srv/app"}, {{"app", "/srv/app"}}},
        {"trailing slash keeps the slash in the cwd", "/srv/app/src", {"/srv/app/"}, {{"app", "/srv/app/"}}},
        {"root has no name", "/etc/passwd", {"/"}, std::nullopt},
        {"empty folder never matches", "/etc/passwd", {""}, std::nullopt},
        {"root passed over, named folder used", "/w/p/f", {"/", "/w/p"}, {{"p", "/w/p"}}},
        {"relative path against absolute folder", "w/p/f", {"/w/p"}, std::nullopt},
        {"no folders", "/w/p/f", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = match_trusted_folder_with_cwd(c.path, c.folders);
        // Settled before the contents are compared, because `want` may only be dereferenced when
        // it holds a value.
        ASSERT_EQ(m.has_value(), c.want.has_value()) << c.what;
        if (m) {
            EXPECT_EQ(m->project_name, c.want->first) << c.what;
            EXPECT_EQ(m->cwd, c.want->second) << c.what;
        }
    }
}

TEST(CopilotParser, ProjectComesFromTheFirstTimelineEntryWhosePathIsTrusted) {
    TempHome home;
    const std::string h = home.path().string();
    const std::vector<std::string> folders = {"~/work", "/srv/app"};
    // The first five entries each fail to give a trusted path in a different way. None of them may
    // end the search or raise an error.
    std::vector<TimelineEntry> tl;
    tl.push_back(TimelineEntry{});                                                     // no arguments
    tl.push_back(entry_with_args("not json {"));                                      // unparsable text
    tl.push_back(entry_with_args(json::parse(R"({"path": 7})")));                     // path not a text
    tl.push_back(entry_with_args(json::parse(R"([1,2])")));                           // not an object
    tl.push_back(entry_with_args(json::parse(R"({"path": "/elsewhere/file"})")));     // untrusted
    tl.push_back(entry_with_args(R"({"path":")" + h + R"(/work/app/main.c"})"));     // text form: decides
    tl.push_back(entry_with_args(json::parse(R"({"path": "/srv/app/x"})")));          // later: ignored

    // Entry 5 is the first with a trusted path and gives `work`. Entry 6 would give `app`, so that
    // name here would mean the search had run too far.
    auto m = detect_project_and_cwd_from_timeline(tl, folders);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->project_name, "work");
    EXPECT_EQ(m->cwd, h + "/work");

    // The object form of "arguments" is read the same way.
    std::vector<TimelineEntry> obj_only = {entry_with_args(json::parse(R"({"path": "/srv/app/x"})"))};
    auto m2 = detect_project_and_cwd_from_timeline(obj_only, folders);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->project_name, "app");

    // Without the deciding entry, the five unusable ones together give no project.
    EXPECT_FALSE(detect_project_and_cwd_from_timeline(std::vector<TimelineEntry>(tl.begin(), tl.begin() + 5), folders));
}

TEST(CopilotParser, LoadsCopilotConfigFromTheUsersHome) {
    TempHome home;
    auto cfg_path = home.path() / ".copilot" / "config.json";

    // A missing file is a normal state and gives an empty list, not an error.
    auto missing = load_copilot_config();
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->trusted_folders.empty());

    korvel::test::write_file(cfg_path, R"({"theme":"dark","trusted_folders":["~/work","/srv/app"]})");
    auto two = load_copilot_config();
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->trusted_folders, (std::vector<std::string>{"~/work", "/srv/app"}));

    // A file without the member counts as one that trusts nothing.
    korvel::test::write_file(cfg_path, "{}");
    auto empty = load_copilot_config();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->trusted_folders.empty());

    // Once the member is present it must be a list of strings. Null, a number inside the list and
    // a bare string are errors, as is text that is not JSON.
    for (const char* bad : {"{not json", R"({"trusted_folders":null})", R"({"trusted_folders":[1]})",
                            R"({"trusted_folders":"~/work"})"}) {
        korvel::test::write_file(cfg_path, bad);
        auto r = load_copilot_config();
        ASSERT_FALSE(r) << bad;
        // `rfind` with position 0 can only match at the start, so this tests the prefix and leaves
        // the parser's own wording open.
        EXPECT_EQ(r.error().rfind("Failed to parse copilot config: ", 0), 0u) << r.error();
    }

    fs::remove(cfg_path);
    fs::create_directory(cfg_path);  // exists but cannot be read as a file
    // Failing to read has its own message, apart from both the missing file and the malformed one.
    auto unreadable = load_copilot_config();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("Failed to read copilot config: ", 0), 0u) << unreadable.error();
}
