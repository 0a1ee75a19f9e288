/*
 * Runs the Gemini history scan on throwaway home directories and checks the records it returns,
 * the transcripts it leaves in the cache and the lines it logs. Each test lays out chat files as
 * tmp/<project folder>/chats/session-*.json below a Gemini root, calls scan_all_sessions on that
 * root and compares the outcome. The TempHome has to exist before anything is written or scanned,
 * because the inputs and the transcript cache both live under it. A record points at the converted
 * .jsonl in the cache, not at the chat it was read from, so path and size checks refer to the
 * converted file.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/history_import.hpp"
#include "providers/session_scanner.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace scanner = korvel::providers::session_scanner;
namespace gemini = korvel::providers::gemini_code;

namespace {

// Taken from the source tree, so the tests do not depend on the working directory. The golden chat
// is a pair: the .json is the input, the .jsonl the transcript expected from it.
const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini";

// Builds a chat with a single user message. The sessionId inside is always "inside", while the
// tests find records by file name without extension, which shows where the recorded id comes from.
// Start and end go in unchecked, so a test can pass text that is not a time.
std::string chat(const std::string& project_hash, const std::string& content, const std::string& start,
                 const std::string& end) {
    ojson msg = {{"id", "m"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"type", "user"}, {"content", content}};
    ojson doc = {{"sessionId", "inside"}, {"projectHash", project_hash}, {"startTime", start}, {"lastUpdated", end},
                 {"messages", ojson::array({msg})}};
    return doc.dump();
}

// The pointer points into the vector, so the result has to outlive it unchanged. An unknown id
// gives null, which is why callers assert before they dereference.
const scanner::SessionInfo* by_id(const std::vector<scanner::SessionInfo>& v, const std::string& id) {
    for (const auto& s : v)
        if (s.session_id == id) return &s;
    return nullptr;
}

}  // namespace

TEST(GeminiHistoryScan, RecordsPointAtTheCachedTranscriptsWithTheirProjectHashes) {
    TempHome home;
    fs::path tmp = home.path() / "gem" / "tmp";
    const std::string site = gemini::sha256_hex("/home/u/work/site"), golden_hash = gemini::sha256_hex("/home/u/proj");
    // Shaped like a hash, but no path in these chats hashes to it, so the project can only get a
    // fallback name.
    const std::string dir_name(64, 'f');
    const std::string golden = "session-2025-03-09T10-00-golden";
    write_file(tmp / golden_hash / "chats" / (golden + ".json"), read_file(kFixtures / (golden + ".json")));
    // Under a directory whose name is not the file's hash: the file's hash counts.
    write_file(tmp / dir_name / "chats" / "session-site.json",
               chat(site, "open /home/u/work/site/index.html", "2025-03-01T10:00:01.500+02:00", "2025-03-01T08:00:00Z"));
    write_file(tmp / dir_name / "chats" / "session-lost.json", chat(dir_name, "nothing", "not a time", "2025-03-01T08:00:00Z"));
    // Valid JSON without a projectHash: it must cost one warning and not stop the scan.
    write_file(tmp / dir_name / "chats" / "session-broken.json", R"({"sessionId":"x"})");
    // A FIFO would block a plain read for ever.
    ASSERT_EQ(::mkfifo((tmp / dir_name / "chats" / "session-fifo.json").c_str(), 0600), 0);
    // Each name misses the session-*.json pattern in one way: case of the prefix, case of the
    // extension, an added suffix, another prefix. They must yield neither a record nor a warning.
    for (const char* ignored : {"Session-x.json", "session-x.JSON", "session-x.json.bak", "checkpoint-x.json"})
        write_file(tmp / dir_name / "chats" / ignored, chat(site, "x", "t", "t"));
    // The folder "bin" is passed over although its chat is well formed. A folder name need not
    // look like a hash to be scanned: later tests use one called "p".
    write_file(tmp / "bin" / "chats" / "session-bin.json", chat(site, "x", "t", "t"));
    write_file(tmp / "plain-file", "x");
    fs::create_directories(tmp / "no-chats");

    auto r = korvel::providers::history_import::scan_all_sessions("gemini-code", (home.path() / "gem").string());
    ASSERT_TRUE(r) << r.error();
    // The golden chat, session-site and session-lost.
    ASSERT_EQ(r->size(), 3u);
    fs::path cache = home.korvel() / "cache" / "gemini-code";

    const auto* g = by_id(*r, golden);
    ASSERT_TRUE(g);
    // Comparing the whole dump pins the order of the keys as well as their values. The duration is
    // 10:00:07.500 minus 10:00:00, or 7500 ms.
    EXPECT_EQ(dump_compact(scanner::to_json(*g)),
              R"({"provider":"gemini-code","project_name":"proj","session_id":")" + golden + R"(","file_path":")" +
                  (cache / (golden + ".jsonl")).string() + R"(","file_name":")" + golden +
                  R"(.jsonl","session_start_time":"2025-03-09T10:00:00Z","session_end_time":"2025-03-09T10:00:07.500Z",)"
                  R"("duration_ms":7500,"file_size":)" + std::to_string(read_file(kFixtures / (golden + ".jsonl")).size()) +
                  R"(,"content":null,"cwd":"/home/u/proj","project_hash":")" + golden_hash + R"("})");
    EXPECT_EQ(read_file(g->file_path), read_file(kFixtures / (golden + ".jsonl")));

    const auto* s = by_id(*r, "session-site");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->project_name, "site");
    EXPECT_EQ(s->cwd, std::optional<std::string>("/home/u/work/site"));
    EXPECT_EQ(s->project_hash, std::optional<std::string>(site));
    // The start, 10:00:01.500+02:00, is 08:00:01.500 UTC and the end is 08:00:00 UTC, so the
    // difference is -1500 ms. It is kept negative, not clamped to zero.
    EXPECT_EQ(s->duration_ms, std::optional<std::int64_t>(-1500));
    EXPECT_EQ(s->file_size, fs::file_size(s->file_path));

    const auto* l = by_id(*r, "session-lost");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->project_name, "gemini-ffffffff");
    EXPECT_EQ(l->cwd, std::nullopt);
    // An unreadable start drops only the start and the duration that needs it; the valid end
    // stays.
    EXPECT_FALSE(l->session_start_time);
    EXPECT_TRUE(l->session_end_time);
    EXPECT_FALSE(l->duration_ms);
    EXPECT_EQ(json::parse(read_file(l->file_path))["cwd"], nullptr);

    auto lines = log_lines("gemini-code");
    ASSERT_EQ(lines.size(), 3u);
    // The last entry is left out of the sort because the summary must come after the warnings.
    // Both warnings share their text up to the file name, so "broken" sorts before "fifo".
    std::sort(lines.begin(), lines.end() - 1);  // the two warnings come in listing order
    EXPECT_TRUE(lines[0].starts_with("WARN Failed to parse Gemini session " +
                                     (tmp / dir_name / "chats" / "session-broken.json").string() +
                                     ": Failed to parse Gemini session JSON: missing field `projectHash`"))
        << lines[0];
    EXPECT_EQ(lines[1], "WARN Failed to parse Gemini session " + (tmp / dir_name / "chats" / "session-fifo.json").string() +
                            ": Failed to read file: Not a regular file");
    // The count covers recorded sessions only, not the two that failed.
    EXPECT_EQ(lines[2], "INFO 📊 Found 3 Gemini sessions");
}

// "lastUpdated" is only a time: a chat without it is recorded, ending with
// its last message.
TEST(GeminiHistoryScan, ChatWithoutLastUpdatedEndsWithItsLastMessage) {
    TempHome home;
    ojson first = {{"id", "a"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"type", "user"}, {"content", "x"}};
    ojson last = {{"id", "b"}, {"timestamp", "2025-01-01T00:00:04Z"}, {"type", "gemini"}, {"content", "y"}};
    ojson doc = {{"sessionId", "inside"}, {"projectHash", "p"}, {"startTime", "2025-01-01T00:00:00Z"},
                 {"messages", ojson::array({first, last})}};
    write_file(home.path() / "gem" / "tmp" / "p" / "chats" / "session-a.json", doc.dump());
    auto r = korvel::providers::history_import::scan_all_sessions("gemini-code", "~/gem");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // With no lastUpdated, the end is the last message's 00:00:04, four seconds after the start.
    EXPECT_EQ((*r)[0].duration_ms, std::optional<std::int64_t>(4000));
    EXPECT_EQ(count_lines(log_lines("gemini-code"), "INFO 📊 Found 1 Gemini sessions"), 1u);
}

TEST(GeminiHistoryScan, MissingTmpAndCacheFailures) {
    TempHome home;
    fs::create_directories(home.path() / "gem");
    auto r = korvel::providers::history_import::scan_all_sessions("gemini-code", "~/gem");
    ASSERT_TRUE(r) << r.error();
    // A root without tmp is an empty success, and not even a summary line is logged.
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(log_lines("gemini-code").empty());

    // The cache directory cannot be made: that session fails, with its step named.
    write_file(home.path() / "gem" / "tmp" / "p" / "chats" / "session-a.json", chat("p", "x", "t", "t"));
    write_file(home.korvel() / "cache", "a file where the cache directory goes");
    r = korvel::providers::history_import::scan_all_sessions("gemini-code", "~/gem");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    auto lines = log_lines("gemini-code");
    // The log was empty before this scan, so both lines belong to it. The failed session leaves
    // the scan itself successful.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": Failed to create cache directory: "), std::string::npos) << lines[0];
}

TEST(GeminiHistoryScan, SessionsThatNameNoPathTakeTheDirectoryTheirHashIsKnownBy) {
    TempHome home;
    fs::path tmp = home.path() / "gem" / "tmp";
    const std::string listed = "/home/u/listed", noted = "/home/u/noted", sibling = "/home/u/sibling";
    const std::string listed_hash = gemini::sha256_hex(listed), noted_hash = gemini::sha256_hex(noted),
                      sibling_hash = gemini::sha256_hex(sibling), wrong_hash = gemini::sha256_hex("/home/u/wrong");
    gemini::GeminiProjectRegistry registry;
    registry.update_project(listed_hash, listed, "listed");
    // An entry whose directory is not what its hash stands for is not believed.
    registry.update_project(wrong_hash, "/home/u/elsewhere", "elsewhere");
    // The scan is not handed this object, so the entries reach it only once they are saved.
    ASSERT_TRUE(registry.save().ok());
    const std::string t0 = "2025-03-01T10:00:00Z", t1 = "2025-03-01T11:00:00Z";
    write_file(tmp / listed_hash / "chats" / "session-listed.json", chat(listed_hash, "hello", t0, t1));
    // The trailing newline must not end up in the directory: the expected cwd has none.
    write_file(tmp / noted_hash / ".project_root", noted + "\n");
    write_file(tmp / noted_hash / "chats" / "session-noted.json", chat(noted_hash, "hello", t0, t1));
    // Read first or last, the session that names no path learns its sibling's directory.
    write_file(tmp / sibling_hash / "chats" / "session-a.json", chat(sibling_hash, "hello", t0, t1));
    write_file(tmp / sibling_hash / "chats" / "session-b.json",
               chat(sibling_hash, "open " + sibling + "/main.c", t0, t1));
    write_file(tmp / sibling_hash / "chats" / "session-c.json", chat(sibling_hash, "bye", t0, t1));
    // The registry offers /home/u/elsewhere for this hash, but that path hashes to something else,
    // so the session keeps no cwd and gets the fallback name.
    write_file(tmp / wrong_hash / "chats" / "session-wrong.json", chat(wrong_hash, "hello", t0, t1));

    auto r = korvel::providers::history_import::scan_all_sessions("gemini-code", (home.path() / "gem").string());
    ASSERT_TRUE(r) << r.error();
    struct Case {
        const char* id;
        std::optional<std::string> cwd;
        std::string project;
    };
    const Case cases[] = {
        {"session-listed", listed, "listed"}, {"session-noted", noted, "noted"},
        {"session-a", sibling, "sibling"},    {"session-b", sibling, "sibling"},
        {"session-c", sibling, "sibling"},    {"session-wrong", std::nullopt, gemini::fallback_project_name(wrong_hash)},
    };
    for (const auto& c : cases) {
        const auto* s = by_id(*r, c.id);
        ASSERT_TRUE(s) << c.id;
        EXPECT_EQ(s->cwd, c.cwd) << c.id;
        EXPECT_EQ(s->project_name, c.project) << c.id;
        // Recording reads the directory from the transcript.
        if (c.cwd) {
            // A plain text search, so it relies on the transcript being compact, with no space
            // after the colon.
            EXPECT_NE(read_file(s->file_path).find("\"cwd\":\"" + *c.cwd + "\""), std::string::npos) << c.id;
        }
    }

    // The watcher names the project the same way.
    auto ev = korvel::providers::gemini_code::GeminiWatcher::convert_chat_file(
        tmp / listed_hash / "chats" / "session-listed.json", listed_hash);
    // The message is only "hello", so the name has to come from the saved registry entry here too.
    ASSERT_TRUE(ev) << ev.error();
    EXPECT_EQ(ev->project_name, "listed");
}
