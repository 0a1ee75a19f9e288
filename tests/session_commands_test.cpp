/*
 * Runs session commands by name through a Dispatcher over a temporary home and store, and checks
 * the JSON or the exact error text they give back. The fixture builds an AppState on the test's
 * store and replaces its launcher with one that only records, so opening a folder starts no
 * program. Tests write transcripts, record some of them as rows in agent_sessions, and then ask
 * for content, previews, diffs or a clear. Whether a session is recorded decides which check its
 * file must pass: the recorded path, or the allowed folders. The detached-spawn test stands apart
 * and starts real processes.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/dispatcher.hpp"
#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"
#include "database_test_support.hpp"
#include "git_test_repo.hpp"
#include "gzip_test_util.hpp"
#include "settings.hpp"
#include "util/line_reader.hpp"
#include "util/process.hpp"

using namespace korvel;
using namespace korvel::commands;
using namespace korvel::test;

namespace {

class SessionCommands : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        state = std::make_shared<AppState>(events::EventBus(16), shared_store);
        // The arguments are recorded before the error is considered, so a launch made to fail is
        // still counted in `launched`.
        state->launch = [this](const std::vector<std::string>& argv) -> Status {
            launched.push_back(argv);
            if (launch_error) return err(*launch_error);
            return {};
        };
        dispatcher = std::make_unique<Dispatcher>(state, nullptr);
    }

    // Runs the command's entry directly, so the result comes back as a value and not through
    // dispatch's callback. `name` has to be a registered command.
    Result<ojson> run(const std::string& name, const ojson& args) {
        const CommandEntry* e = Dispatcher::find(name);
        EXPECT_NE(e, nullptr) << name;
        return dispatcher->run(*e, args);
    }

    // Ties a codex session id to one path, which the content commands then hold that session to.
    // The row id follows from the session id (s1 gives row-s1). The file itself need not exist;
    // the clear test records paths that don't.
    void record_session(const std::string& session_id, const fs::path& file) {
        seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
             "created_at, uploaded_at) VALUES (?, 'codex', 'p', ?, 'f', ?, 1, 1, 1)",
             {"row-" + session_id, session_id, file.string()});
    }

    // The default id matches no row, so the request is judged by the folder the file is in and not
    // by a recorded path. The provider is codex even for files of other providers.
    Result<ojson> content(const fs::path& file, const std::string& session_id = "unrecorded") {
        return run("get_session_content", {{"provider", "codex"}, {"filePath", file.string()}, {"sessionId", session_id}});
    }

    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
    std::vector<std::vector<std::string>> launched;
    // When set, the fake launcher fails with this text.
    std::optional<std::string> launch_error;
};

}  // namespace

TEST_F(SessionCommands, ContentOfARecordedSessionIsOnlyItsOwnFile) {
    fs::path file = home.path() / ".codex/sessions/s1.jsonl";
    // It lies in the same allowed folder as the recorded file, so only the recorded path can be
    // the reason for refusing it.
    fs::path other = home.path() / ".codex/sessions/other.jsonl";
    write_file(file, "{\"a\":1}\n");
    write_file(other, "secret\n");
    record_session("s1", file);

    EXPECT_EQ(*content(file, "s1"), "{\"a\":1}\n");
    // Another spelling of the same file is the same file.
    EXPECT_EQ(*content(home.path() / ".codex/sessions/../sessions/s1.jsonl", "s1"), "{\"a\":1}\n");
    auto refused = content(other, "s1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Failed to read session file for codex: " + other.string() + " is not the file recorded for session s1");
}

TEST_F(SessionCommands, ContentOfAnUnrecordedSessionStaysInTheSessionFolders) {
    ProviderConfig custom;
    // The tilde has to be expanded for the custom-codex file below to be found inside the
    // provider's home.
    custom.homeDirectory = "~/custom-codex";
    ASSERT_TRUE(config::save_provider_config("codex", custom));
    fs::path outside = home.path() / "elsewhere/secret.txt";
    write_file(outside, "secret\n");
    fs::path cache = home.path() / ".korvel/cache/gemini-code";
    write_file(cache / "g.jsonl", "gemini\n");
    write_file(home.path() / ".claude/projects/p/c.jsonl", "claude\n");
    write_file(home.path() / "custom-codex/sessions/x.jsonl", "codex\n");
    // Neither byte can occur in UTF-8, so each becomes its own U+FFFD: two bytes in the file, six
    // in the result.
    write_file(cache / "bad.jsonl", "\xff\xfe");
    // The link sits in the cache but its target does not. It has to be judged by where it leads,
    // while the error still names the path that was asked for.
    fs::create_symlink(outside, cache / "link.jsonl");
    // A plain blocking open of a FIFO waits for a writer, and none comes here, so a reader that
    // did not check the file type would hang the test.
    ASSERT_EQ(::mkfifo((cache / "fifo.jsonl").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        std::string result;  // the text, or the error after the prefix
        bool ok;
    } cases[] = {
        {cache / "g.jsonl", "gemini\n", true},
        {home.path() / ".claude/projects/p/c.jsonl", "claude\n", true},
        {home.path() / "custom-codex/sessions/x.jsonl", "codex\n", true},
        {outside, outside.string() + " is not in a provider's home or the transcript cache", false},
        {cache / "../../../elsewhere/secret.txt",
         (cache / "../../../elsewhere/secret.txt").string() + " is not in a provider's home or the transcript cache",
         false},
        {cache / "link.jsonl", (cache / "link.jsonl").string() + " is not in a provider's home or the transcript cache",
         false},
        {cache / "fifo.jsonl", "Not a regular file", false},
        {cache / "bad.jsonl", "\xef\xbf\xbd\xef\xbf\xbd", true},
        {cache / "missing.jsonl", "No such file or directory (os error 2)", false},
    };
    // Each file is asked for as codex. The Claude and Gemini files are still readable, because the
    // folder check is not tied to the provider in the request; only the error prefix follows it.
    for (const auto& c : cases) {
        auto r = content(c.path);
        ASSERT_EQ(r.ok(), c.ok) << c.path;
        if (c.ok)
            EXPECT_EQ(*r, c.result) << c.path;
        else
            EXPECT_EQ(r.error(), "Failed to read session file for codex: " + c.result) << c.path;
    }
}

// A line past the line bound is left out of the content wherever it
// stands; a short NUL run is content like any other; what is returned
// stays within the transcript bound, and the refusal names the file.
// The packed form is the same text, gzipped then Base64, and keeps the
// plain form's checks.
TEST_F(SessionCommands, PackedContentIsTheTextGzippedAndKeepsTheChecks) {
    fs::path file = home.path() / ".codex/sessions/s1.jsonl";
    std::string text;
    // The lines differ only in their number, so they compress well, and the two non-ASCII
    // characters show that multi-byte text survives the packing.
    for (int i = 0; i < 2000; ++i) text += "{\"n\":" + std::to_string(i) + ",\"t\":\"h\u00e9llo \u2713\"}\n";
    text += "{\"\xc3\xa9\":\"\xe2\x9c\x93\"}\n";
    write_file(file, text);
    write_file(home.path() / ".codex/sessions/other.jsonl", "secret\n");
    record_session("s1", file);
    auto packed = [&](const fs::path& f, const std::string& encoding) {
        return run("get_session_content", {{"provider", "codex"},
                                           {"filePath", f.string()},
                                           {"sessionId", "s1"},
                                           {"encoding", encoding}});
    };

    auto p = packed(file, "gzip-base64");
    ASSERT_TRUE(p) << p.error();
    // This refers to the string inside the JSON value held by `p`, so `p` has to outlive it.
    const std::string& b64 = p->get_ref<const std::string&>();
    // Base64 writes four characters for three bytes, so staying under a quarter of the text means
    // the gzip data is under three sixteenths of it.
    EXPECT_LT(b64.size(), text.size() / 4);
    EXPECT_EQ(gunzip_base64(b64), text);

    auto other = packed(home.path() / ".codex/sessions/other.jsonl", "gzip-base64");
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("is not the file recorded for session s1"), std::string::npos);
    // The file is the recorded one and was packed a moment ago, so the encoding name is the only
    // thing left to refuse.
    auto unknown = packed(file, "brotli");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.code(), ErrorCode::InvalidInput);
    EXPECT_EQ(unknown.error(), "Failed to read session file for codex: Unknown content encoding: brotli");
}

TEST_F(SessionCommands, ContentLeavesOutLinesPastTheBoundAndStaysWithinItsOwn) {
    const fs::path dir = home.path() / ".codex/sessions";
    // One byte past the bound, the shortest line that is left out.
    const std::uint64_t over = lines::kMaxLineBytes + 1;
    const std::string a = "{\"a\":1}\n", b = "{\"b\":2}\n";
    // `size` is the length of the file and `parts` are the bytes written at given offsets; the
    // rest stays a hole that reads as NUL. In middle.jsonl, `a` takes bytes 0 to 7, the long line
    // runs from 8 for `over` bytes, then come its line feed and `b`. The wanted text is `a + b`
    // with no blank line between them, so a skipped line takes its line feed with it. In
    // short-run.jsonl the three NULs are an unfinished last line within the bound and are kept.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::string>> parts;
        std::string want;
    } cases[] = {
        {"lead.jsonl", over + 1 + a.size() + b.size(), {{over, "\n" + a + b}}, a + b},
        {"middle.jsonl", a.size() + over + 1 + b.size(), {{0, a}, {a.size() + over, "\n" + b}}, a + b},
        {"trail.jsonl", a.size() + b.size() + over, {{0, a + b}}, a + b},
        {"trail-ended.jsonl", a.size() + b.size() + over + 1, {{0, a + b}, {a.size() + b.size() + over, "\n"}}, a + b},
        {"short-run.jsonl", a.size() + 3, {{0, a}}, a + std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        write_sparse(dir / c.name, c.size, c.parts);
        auto r = content(dir / c.name);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->get<std::string>(), c.want) << c.name;
    }

    // Five 60 MiB lines: each within the line bound, together past the
    // transcript's.
    const std::uint64_t line = 60ull << 20;
    std::vector<std::pair<std::uint64_t, std::string>> breaks;
    // Each line feed is the last byte of its 60 MiB block, so a line is 60 MiB with its line feed.
    // Five make 314572800 bytes, past the 268435456 limit; four would make 251658240 and fit.
    for (int i = 1; i <= 5; ++i) breaks.emplace_back(i * line - 1, "\n");
    write_sparse(dir / "large.jsonl", 5 * line, breaks);
    auto large = content(dir / "large.jsonl");
    ASSERT_FALSE(large);
    EXPECT_EQ(large.code(), ErrorCode::Limit);
    // This error names the resolved path, hence the canonical call, which matters when the
    // temporary directory is itself reached through a link.
    EXPECT_EQ(large.error(), "Failed to read session file for codex: " + fs::canonical(dir / "large.jsonl").string() +
                                 ": File too large: " + std::to_string(5 * line) + " bytes (limit 268435456)");

    // The preview reads the two ends only, however large the run between.
    const std::uint64_t huge = 3ull << 30;
    // The last part starts one byte early to hold a line feed. It ends the NUL run, and without it
    // `b` would be the end of that huge line and not a whole line the tail could give.
    write_sparse(dir / "huge.jsonl", huge, {{0, a}, {huge - b.size() - 1, "\n" + b}});
    auto p = run("get_session_content_preview",
                 {{"provider", "codex"}, {"filePath", (dir / "huge.jsonl").string()}, {"sessionId", "unrecorded"}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (ojson{{"head", a}, {"tail", b}, {"size", huge}, {"complete", false}}));
}

TEST_F(SessionCommands, PreviewGivesWholeLinesFromBothEndsOfALongTranscript) {
    auto preview = [&](const fs::path& file, const std::string& session_id = "unrecorded") {
        return run("get_session_content_preview",
                   {{"provider", "codex"}, {"filePath", file.string()}, {"sessionId", session_id}});
    };
    fs::path dir = home.path() / ".codex/sessions";
    // Eight bytes for the first line and six for the second, which has no line feed: 14 in all. A
    // file that fits is given whole in `head`, so its unfinished last line is kept too.
    write_file(dir / "short.jsonl", "{\"a\":1}\n{\"b\":2");
    auto whole = preview(dir / "short.jsonl");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, (ojson{{"head", "{\"a\":1}\n{\"b\":2"}, {"tail", ""}, {"size", 14}, {"complete", true}}));

    // 3,000 numbered lines of 300 bytes: 900 KB, more than both ends hold.
    std::string text;
    for (int i = 0; i < 3000; i++) {
        std::string n = std::to_string(i);
        // The number, padding up to 299 bytes and a line feed make 300 bytes for any number of
        // digits, so a length divisible by 300 means whole lines.
        text += n + std::string(299 - n.size(), 'x') + "\n";
    }
    write_file(dir / "long.jsonl", text);
    auto r = preview(dir / "long.jsonl");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE((*r)["complete"].get<bool>());
    EXPECT_EQ((*r)["size"].get<std::uint64_t>(), text.size());
    const std::string head = (*r)["head"], tail = (*r)["tail"];
    ASSERT_FALSE(head.empty());
    ASSERT_FALSE(tail.empty());
    // Both ends together hold at most 524288 of the 900000 bytes, so a part of the middle has to
    // be missing.
    EXPECT_LE(head.size() + tail.size(), 512u * 1024);
    // The ends have to be a true prefix and suffix of the file, not merely lines found somewhere
    // in it.
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(head.back(), '\n');
    EXPECT_EQ(head.size() % 300, 0u);  // no cut line at either end
    EXPECT_EQ(tail.size() % 300, 0u);
    EXPECT_EQ(tail.substr(tail.size() - 300, 4), "2999");

    // One line longer than an end: no whole line to give.
    write_file(dir / "one-line.jsonl", std::string(600 * 1024, 'y'));
    EXPECT_EQ(*preview(dir / "one-line.jsonl"),
              (ojson{{"head", ""}, {"tail", ""}, {"size", 600 * 1024}, {"complete", false}}));

    // The same files are refused as for the whole content.
    fs::path outside = home.path() / "elsewhere/secret.txt";
    write_file(outside, "secret\n");
    EXPECT_EQ(preview(outside).error(), "Failed to read session file for codex: " + outside.string() +
                                            " is not in a provider's home or the transcript cache");
    // long.jsonl was previewed above for an unrecorded session. Asked for under s1, which is
    // recorded with another file, it is refused.
    record_session("s1", dir / "short.jsonl");
    EXPECT_FALSE(preview(dir / "long.jsonl", "s1"));
}

// A Claude Code file with bad bytes in a few lines: every form of the
// content gives the rest, each maximal invalid sequence read as one U+FFFD.
TEST_F(SessionCommands, ContentReplacesEachInvalidSequenceAndKeepsTheRest) {
    const std::string R = "\xef\xbf\xbd";  // U+FFFD
    // The text goes between the JSON quotes without escaping, so bad bytes reach the file just as
    // they are in the table.
    auto line = [](const std::string& text) {
        return "{\"type\":\"user\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"message\":{\"role\":\"user\",\"content\":\"" +
               text + "\"}}\n";
    };
    // `bytes` goes into the file and `read` is what must come back. The count of U+FFFD depends on
    // how far a sequence was still possible. E2 9C is a good beginning of a three-byte character,
    // so when it breaks off both bytes become one mark. After E0 the byte 80 is not allowed, so E0
    // 80 80 fails at once and gives three marks. ED A0 80 and F4 90 80 80 fail at their second
    // byte in the same way, giving three and four.
    struct Case {
        const char* what;
        std::string bytes, read;
    } cases[] = {
        {"lone continuation byte", "a\x80" "b", "a" + R + "b"},
        {"two continuation bytes", "a\x80\xbf", "a" + R + R},
        {"lead byte without its continuation", "a\xc3 b", "a" + R + " b"},
        {"truncated three-byte sequence", "a\xe2\x9c b", "a" + R + " b"},
        {"overlong slash", "\xc0\xaf", R + R},
        {"overlong three-byte NUL", "\xe0\x80\x80", R + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"byte never in UTF-8", "\xff", R},
        {"valid text stays", "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
    };
    std::string bytes, read;
    for (const auto& c : cases) {
        bytes += line(c.bytes);
        read += line(c.read);
    }
    // The file ends inside a sequence, as a write cut short leaves it.
    bytes += "{\"t\":\"\xe2\x9c";
    read += "{\"t\":\"" + R;
    const fs::path dir = home.path() / ".claude/projects/-work-app";
    write_file(dir / "s.jsonl", bytes);

    auto plain = content(dir / "s.jsonl");
    ASSERT_TRUE(plain) << plain.error();
    // A copy, so that the case-by-case check below can cut it up by offset.
    const std::string got = plain->get<std::string>();
    EXPECT_EQ(got, read);
    // Case by case, to name the one that differs.
    std::size_t at = 0;
    for (const auto& c : cases) {
        const std::string want = line(c.read);
        EXPECT_EQ(got.substr(at, want.size()), want) << c.what;
        at += want.size();
    }

    // content() asked for this file as codex; here it is asked for as claude-code, and the text
    // has to be the same.
    auto packed = run("get_session_content", {{"provider", "claude-code"},
                                              {"filePath", (dir / "s.jsonl").string()},
                                              {"sessionId", "unrecorded"},
                                              {"encoding", "gzip-base64"}});
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(gunzip_base64(packed->get<std::string>()), read);

    auto preview = [&](const fs::path& f) {
        return run("get_session_content_preview",
                   {{"provider", "claude-code"}, {"filePath", f.string()}, {"sessionId", "unrecorded"}});
    };
    auto whole = preview(dir / "s.jsonl");
    ASSERT_TRUE(whole) << whole.error();
    // `size` counts the bytes on disk, while `head` is longer than that, since a U+FFFD takes
    // three bytes and often stands for one.
    EXPECT_EQ(*whole, (ojson{{"head", read}, {"tail", ""}, {"size", bytes.size()}, {"complete", true}}));

    // A long file: both ends carry bad bytes, the middle is plain.
    std::string filler;
    while (filler.size() < (600u << 10)) filler += line("filler text of the middle");
    // Cutting after the last line feed drops the unfinished line, so the filler starts on a line
    // of its own. The filler is at least 600 KiB, more than both ends hold, so the first and last
    // bad lines are read by different ends. ED BF BF is a surrogate and gives three marks.
    write_file(dir / "long.jsonl", bytes.substr(0, bytes.rfind('\n') + 1) + filler + line("end \xed\xbf\xbf"));
    auto ends = preview(dir / "long.jsonl");
    ASSERT_TRUE(ends) << ends.error();
    const std::string head = (*ends)["head"], tail = (*ends)["tail"];
    EXPECT_EQ(head.substr(0, at), read.substr(0, at));
    const std::string last = line("end " + R + R + R);
    // The subtraction below is unsigned and would wrap around if the tail were shorter than the
    // line.
    ASSERT_GE(tail.size(), last.size());
    EXPECT_EQ(tail.substr(tail.size() - last.size()), last);
}

TEST_F(SessionCommands, OpenFolderStartsTheOpenerOnExistingDirectoriesOnly) {
    // A shell would split this name at the space and the semicolon and run the part in
    // parentheses. It has to arrive as one unchanged argument.
    fs::path dir = home.path() / "a dir; $(touch x)";
    fs::create_directories(dir);
    write_file(home.path() / "file.txt", "x");
    fs::create_directory_symlink(dir, home.path() / "link");

    EXPECT_TRUE(run("open_folder_in_os", {{"path", dir.string()}})->is_null());
    EXPECT_TRUE(run("open_folder_in_os", {{"path", (home.path() / "link").string()}})->is_null());
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", fs::canonical(dir).string()}));
    // The link is resolved before the launch, so both calls hand over the same real directory.
    EXPECT_EQ(launched[1], launched[0]);

    // A path that starts with a dash could be taken for an option by the opener; requiring an
    // absolute path keeps it out, and the empty path with it.
    struct Case {
        std::string path, error;
    } refusals[] = {
        {(home.path() / "file.txt").string(), "Failed to open folder: Not a directory: " + (home.path() / "file.txt").string()},
        {(home.path() / "missing").string(),
         "Failed to open folder: Directory does not exist: " + (home.path() / "missing").string()},
        {"--help", "Failed to open folder: Not an absolute path: --help"},
        {"", "Failed to open folder: Not an absolute path: "},
    };
    for (const auto& c : refusals) EXPECT_EQ(run("open_folder_in_os", {{"path", c.path}}).error(), c.error);
    // Still the two launches from above: a refused path never gets as far as the launcher.
    EXPECT_EQ(launched.size(), 2u);

    launch_error = "No such file or directory (os error 2)";
    EXPECT_EQ(run("open_folder_in_os", {{"path", dir.string()}}).error(),
              "Failed to open folder: No such file or directory (os error 2)");
}

TEST(SpawnDetached, PassesArgumentsUnchangedWithoutAShell) {
    TempHome home;
    fs::path target = home.path() / "made by touch; $(echo no) 'q'";
    ASSERT_TRUE(process::spawn_detached({"touch", target.string()}));
    // spawn_detached does not wait for the program to end, so the file may appear only after the
    // call has returned.
    EXPECT_TRUE(wait_until([&] { return fs::exists(target); }));

    // A program that cannot be started is reported by the call itself, not lost in the detached
    // process.
    auto missing = process::spawn_detached({"korvel-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // The file touch has just made has no execute permission, so starting it fails with a
    // different error from a missing program. The wait above makes sure that it exists by now.
    auto not_exec = process::spawn_detached({(home.path() / "made by touch; $(echo no) 'q'").string()});
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error(), "Permission denied (os error 13)");
}

TEST_F(SessionCommands, ClearAllSessionsCountsWhatItDeletesInOneTransaction) {
    EXPECT_EQ(*run("clear_all_sessions", ojson::object()), "Cleared 0 session metrics and 0 sessions from database");

    record_session("s1", "/f1");
    record_session("s2", "/f2");
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m1', 's1', 'codex', 1, 1)");
    // Only s1 gets a rating, so of the two sessions s2 is the one a clear may delete.
    ASSERT_TRUE(run("quick_rate_session", {{"sessionId", "s1"}, {"rating", "meh"}}));
    sql("INSERT INTO projects (id, name, cwd, type, created_at, updated_at) VALUES ('p1', 'p', '/p', 'generic', 1, 1)");

    // A failing second delete must leave the metrics in place too.
    native("CREATE TRIGGER no_delete BEFORE DELETE ON agent_sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto failed = run("clear_all_sessions", ojson::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "kept");
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM session_metrics")["n"], 1);
    // The same command is run again below and has to succeed this time.
    native("DROP TRIGGER no_delete");

    // Gives the columns that a clear must reset a value other than their reset one; otherwise the
    // nulls and 'pending' expected below would prove nothing.
    sql("UPDATE agent_sessions SET file_mtime_ns = 5, core_metrics_status = 'completed', processing_status = 'completed', "
        "ai_model_summary = 'sum', ai_model_quality_score = 7, ai_model_phase_analysis = '{}'");
    native("INSERT INTO history_scan_files (provider, file_path, file_size, file_mtime_ns, file_dev, file_ino) "
           "VALUES ('codex', '/f1', 1, 1, 1, 1)");
    // The rating is in no transcript: the rated session keeps its row and
    // rating, loses what came from its file and is read again by a rescan.
    EXPECT_EQ(*run("clear_all_sessions", ojson::object()),
              "Cleared 1 session metrics and 1 session from database; kept 1 rated session with its rating");
    EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM session_metrics) AS n")["n"], 0);
    EXPECT_EQ(sql("SELECT session_id, file_mtime_ns, core_metrics_status, processing_status, ai_model_summary, "
                  "ai_model_quality_score, ai_model_phase_analysis FROM agent_sessions"),
              ojson::parse(R"([{"ai_model_phase_analysis":null,"ai_model_quality_score":null,"ai_model_summary":null,
                  "core_metrics_status":"pending","file_mtime_ns":null,"processing_status":"pending",
                  "session_id":"s1"}])"));
    EXPECT_EQ(sql("SELECT session_id, rating FROM session_assessments"), ojson::parse(R"([{"rating":"meh","session_id":"s1"}])"));
    // Projects are not part of what is cleared.
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM projects")["n"], 1);
    // The rescan reads every file again.
    EXPECT_EQ(sql("SELECT file_path FROM history_scan_files"), ojson::array());
    EXPECT_TRUE(logged("system", "INFO Cleared 1 session metrics and 1 session from database; kept 1 rated session with its rating"));
    // This is the entry of the very first call: a clear that finds nothing is logged too.
    EXPECT_TRUE(logged("system", "INFO Cleared 0 session metrics and 0 sessions from database"));
}

TEST_F(SessionCommands, DiffAndContextCommandsCheckArgumentsAndPassErrorsOn) {
    fs::path repo = home.path() / "repo";
    fs::create_directories(repo);
    // The identity is given on the command line, so the commit works without any git
    // configuration. The commit is empty, but it gives HEAD a hash to name.
    std::string git = "cd '" + repo.string() + "' && git init -q && git -c user.name=t -c user.email=t@e commit -q "
                      "--allow-empty -m one && git rev-parse HEAD > ../head";
    ASSERT_EQ(std::system(git.c_str()), 0);
    std::string head = read_file(home.path() / "head");
    // Drops the line feed that git prints after the hash.
    head.pop_back();
    // Written after the commit and never added. Both hashes given below are the same commit, so
    // this untracked file is all the diff can show, with an empty old path because it is new.
    write_file(repo / "CLAUDE.md", "ctx\n");

    ojson args = {{"cwd", repo.string()}, {"firstCommitHash", head}, {"latestCommitHash", head}, {"isActive", false}};
    auto diff = run("get_session_git_diff", args);
    ASSERT_TRUE(diff) << diff.error();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ((*diff)[0]["new_path"], "CLAUDE.md");
    EXPECT_EQ((*diff)[0]["old_path"], "");

    ojson null_latest = args;
    null_latest["latestCommitHash"] = nullptr;
    EXPECT_FALSE(run("get_session_git_diff", null_latest));
    ojson fractional = args;
    // Times have to be whole numbers.
    fractional["sessionStartTime"] = 1.5;
    EXPECT_FALSE(run("get_session_git_diff", fractional));
    ojson sub = args;
    sub["cwd"] = (repo / ".git/objects").string();
    // The hash is bad as well, yet the error is about opening the repository: that step comes
    // first.
    sub["firstCommitHash"] = "nope";
    // Searching backwards from position 0 matches only at the start, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(run("get_session_git_diff", sub).error().rfind("Failed to open git repository at ", 0), 0u);

    auto files = run("scan_context_files", {{"cwd", repo.string()}});
    ASSERT_TRUE(files);
    EXPECT_EQ(dump_compact((*files)[0]["relative_path"]), "\"CLAUDE.md\"");
    std::string f = (repo / "CLAUDE.md").string();
    EXPECT_EQ(run("scan_context_files", {{"cwd", f}}).error(), "Path is not a directory: " + f);
}

TEST_F(SessionCommands, DiffOfAnImportedSessionNeverTakesInTheWorkingTree) {
    TimedRepo repo(home.path() / "repo");
    // 2025-01-01T10:00:00Z, and today's edits on top.
    std::string a = repo.commit(1735725600, "x.txt", "a\n");
    write_file(repo.dir / "x.txt", "today\n");
    write_file(repo.dir / "new.txt", "today\n");
    fs::path file = home.path() / "s.jsonl";
    // The lines carry the working directory and the times 10:30 and 11:00. Recording reads them to
    // find the session's commits, and the commit made at 10:00 is the one in force throughout.
    write_file(file, R"({"timestamp":"2025-01-01T10:30:00Z","cwd":")" + repo.dir.string() +
                         "\"}\n" + R"({"timestamp":"2025-01-01T11:00:00Z"})" + "\n");
    // Two sessions share one file and differ only in the last field, which marks the first as
    // imported.
    std::vector<providers::db_helpers::ObservedSession> sessions = {
        {"claude-code", "p", "imported", file, fs::file_size(file), std::nullopt, true},
        {"claude-code", "p", "live", file, fs::file_size(file), std::nullopt, false}};
    for (const auto& st : providers::db_helpers::record_sessions(store, sessions, providers::db_helpers::read_session_file_facts)) ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(one("SELECT first_commit_hash AS c FROM agent_sessions WHERE session_id = 'imported'")["c"], a);
    EXPECT_EQ(one("SELECT latest_commit_hash AS c FROM agent_sessions WHERE session_id = 'live'")["c"], a);

    // `files` is the number of files in the diff. Both hashes are the same commit, so it is 0
    // without the working tree and 2 with it: the edited x.txt and the new new.txt.
    struct Case {
        const char* session;  // null: not given
        bool active;
        std::size_t files;
    };
    const Case cases[] = {
        {"imported", false, 0},  // ended long ago: today's edits are not its
        {"imported", true, 2},   // still running: they may be
        {"live", false, 2},      // recorded live: as before
        {nullptr, false, 2},     // without its id: as before
        {"unknown", false, 2},
    };
    for (const auto& c : cases) {
        // The times are in milliseconds and match the transcript: 10:30 and 11:00.
        ojson args = {{"cwd", repo.dir.string()}, {"firstCommitHash", a}, {"latestCommitHash", a}, {"isActive", c.active},
                      {"sessionStartTime", 1735727400000}, {"sessionEndTime", 1735729200000}};
        // A null session leaves the key out altogether; it is not sent as a JSON null.
        if (c.session) args["sessionId"] = c.session;
        auto diff = run("get_session_git_diff", args);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->size(), c.files) << (c.session ? c.session : "no id") << " active " << c.active;
    }
    // The id may be missing, but if given it has to be a string; a number is refused and not
    // ignored.
    ojson bad = {{"cwd", repo.dir.string()}, {"firstCommitHash", a}, {"latestCommitHash", a}, {"isActive", false},
                 {"sessionId", 5}};
    EXPECT_EQ(run("get_session_git_diff", bad).error(),
              "invalid args `sessionId` for command `get_session_git_diff`: invalid type: an integer, expected a string");
}
