/*
 * Checks how stored session files of several providers are found on disk, turned into session
 * records and written to the host's database. The helpers at the top build session lines from raw
 * JSON; tests put them below a temporary home, scan, and compare the records and the provider's
 * log with what the files should give. The HistoryScan tests call the scanner functions in the
 * test process. The HistoryScanCommands tests start a host on the same home and use its commands,
 * so they also cover the saved provider config, the progress record and the database rows. There a
 * provider's config has to be saved as enabled before a scan can succeed.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "providers/history_import.hpp"
#include "providers/session_scanner.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
namespace scanner = korvel::providers::session_scanner;
using scanner::SessionInfo;

namespace {

// "LEVEL message" of each line of a provider log.
std::vector<std::string> log_lines(const TempHome& home, const std::string& provider) {
    std::vector<std::string> out;
    fs::path file = home.korvel() / "logs" / (provider + ".log");
    // A provider that has logged nothing has no file, and that reads as an empty list.
    // DispatchByProviderAndMissingDirectories relies on this to show that a missing provider
    // directory adds no log line.
    if (!fs::exists(file)) return out;
    for (const auto& l : read_lines(file)) {
        // A line that is not strict JSON is dropped without a failure, so tests that compare the
        // whole list see just the entries that parsed, in file order.
        auto v = parse_json_strict(l);
        if (v) out.push_back((*v)["level"].get<std::string>() + " " + (*v)["message"].get<std::string>());
    }
    return out;
}

// Compares from position 0 of each line: rfind with a start of 0 can match nowhere else. Tests use
// it where a message ends in text from the system or the JSON parser, which they leave open by
// giving the part before it.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A failed scan marks the test as failed but does not stop it, and gives an empty list. Tests that
// expect an error therefore call scan_all_sessions themselves and look at the result.
std::vector<SessionInfo> scan(const std::string& provider, const std::string& base) {
    auto r = korvel::providers::history_import::scan_all_sessions(provider, base);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<SessionInfo>{};
}

// Gives a pointer into `list`, so the list must outlive it and stay unchanged. With the same file
// name in two folders the first one is returned; nullptr means the scan made no record for that
// name.
const SessionInfo* by_file(const std::vector<SessionInfo>& list, const std::string& name) {
    for (const auto& s : list)
        if (s.file_name == name) return &s;
    return nullptr;
}

// `ts` is raw JSON, so the caller brings the quotes: line("n", "12") gives
// {"sessionId":"n","timestamp":12}, a number where a text belongs. `extra` has to start with its
// own comma. An empty id leaves the key out altogether, and no line feed is added, which lets
// cases test a last line without one.
std::string line(const std::string& id, const std::string& ts, const std::string& extra = "") {
    std::string out = "{";
    if (!id.empty()) out += R"("sessionId":")" + id + R"(",)";
    out += R"("timestamp":)" + ts + extra + "}";
    return out;
}

// `payload` is raw JSON too, which lets a case pass an object or a bare text. Unlike line(), this
// ends with a line feed, so further lines can be appended directly.
std::string codex_meta(const std::string& payload, const std::string& ts = R"("2025-01-02T03:04:05Z")") {
    return R"({"timestamp":)" + ts + R"(,"type":"session_meta","payload":)" + payload + "}\n";
}

}  // namespace

TEST(HistoryScan, ClaudeRecordHasTwelveKeysInOrderWithUtcTimes) {
    // The first line's 10:00:00+02:00 is 08:00:00Z once turned to UTC, and the last line's
    // 08:00:01.5Z is printed with three decimals as .500Z. The difference gives the 1500 ms. The
    // summary line between them has no timestamp and does not matter to either end.
    TempHome home;
    auto dir = home.path() / ".claude" / "projects" / "alpha";
    std::string text = line("s-1", R"("2025-03-04T10:00:00+02:00")", R"(,"cwd":"/work/alpha")") + "\n" +
                       R"({"type":"summary"})" + "\n" + line("", R"("2025-03-04T08:00:01.5Z")") + "\n";
    write_file(dir / "s-1.jsonl", text);
    write_file(dir / "notes.txt", "not a session");

    auto list = scan("claude-code", "~/.claude");
    ASSERT_EQ(list.size(), 1u);
    // Compared as one text rather than key by key, so a key that is added, dropped, renamed or
    // moved fails here. Values that are not known have to be written as null, not left out.
    EXPECT_EQ(dump_compact(scanner::to_json(list[0])),
              R"({"provider":"claude-code","project_name":"alpha","session_id":"s-1","file_path":")" +
                  (dir / "s-1.jsonl").string() +
                  R"(","file_name":"s-1.jsonl","session_start_time":"2025-03-04T08:00:00Z",)"
                  R"("session_end_time":"2025-03-04T08:00:01.500Z","duration_ms":1500,"file_size":)" +
                  std::to_string(text.size()) + R"(,"content":null,"cwd":"/work/alpha","project_hash":null})");
    auto logs = log_lines(home, "claude-code");
    EXPECT_TRUE(has_line(logs, R"(DEBUG ✓ Extracted CWD from session s-1: Some("/work/alpha"))"));
    // The count comes last in the log, after the lines of the single files, and notes.txt is not
    // in it.
    EXPECT_EQ(logs.back(), "INFO 📊 Found 1 Claude Code sessions");
}

TEST(HistoryScan, ClaudeFirstAndLastLineRules) {
    struct Case {
        const char* file;
        std::string text;
        // Expected record (id, start, end, duration as JSON) or the WARN reason.
        const char* id;
        // For a case that gives a record, nullptr here or in `end` means the record must hold JSON
        // null for that time.
        const char* start;
        const char* end;
        // JSON text, compared with the dumped value, so "null" and "-1500" can both be written
        // down without a type of their own.
        const char* duration;
        // When set, the file must give no record, and the other expectations are not looked at. It
        // is a prefix, as the parser's own words may follow it.
        const char* reason;
    };
    // The id expected in each good case is the file's stem, whatever the lines say: resumed.jsonl
    // names "earlier" first, id-last.jsonl has its only id in the last line. A time that is a text
    // but no date gives a null start and keeps the session, while a number as time fails the whole
    // first line. In backwards.jsonl the end is 1.500000001 s before the start, which gives -1500
    // ms: the sign is kept and the part below a millisecond is cut off.
    const std::vector<Case> cases = {
        {"id-last.jsonl", line("", R"("2025-01-01T00:00:00Z")") + "\n" + line("from-last", R"("2025-01-01T00:00:02Z")"),
         "id-last", "2025-01-01T00:00:00Z", "2025-01-01T00:00:02Z", "2000", nullptr},
        // A resumed session's file: lines of the session it resumed come first.
        {"resumed.jsonl", line("earlier", R"("2025-01-01T00:00:00Z")") + "\n" + line("resumed", R"("2025-01-01T00:00:03Z")"),
         "resumed", "2025-01-01T00:00:00Z", "2025-01-01T00:00:03Z", "3000", nullptr},
        {"stem.jsonl", line("", R"("2025-01-01T00:00:00.123456Z")") + "\n", "stem", "2025-01-01T00:00:00.123456Z",
         "2025-01-01T00:00:00.123456Z", "0", nullptr},
        {"backwards.jsonl",
         line("b", R"("2025-01-01T00:00:10.000000001Z")") + "\n" + line("b", R"("2025-01-01T00:00:08.5Z")") + "\n",
         "backwards", "2025-01-01T00:00:10.000000001Z", "2025-01-01T00:00:08.500Z", "-1500", nullptr},
        {"bad-time.jsonl", line("t", R"("yesterday")") + "\n" + line("t", R"("2025-01-01T00:00:00Z")"), "bad-time", nullptr,
         "2025-01-01T00:00:00Z", "null", nullptr},
        {"padded.jsonl",
         "  \n\t\r\n" + line("p", R"("2025-01-01T00:00:00Z")") + "\r\n" + line("p", R"("2025-01-01T00:01:00Z")") +
             "\r\n \t\n\xE3\x80\x80\n\n",
         "padded", "2025-01-01T00:00:00Z", "2025-01-01T00:01:00Z", "60000", nullptr},
        {"blank.jsonl", " \n\t\n  \r\n", nullptr, nullptr, nullptr, nullptr, "File is empty"},
        {"number-time.jsonl", line("n", "12") + "\n" + line("n", R"("2025-01-01T00:00:00Z")"), nullptr, nullptr,
         nullptr, nullptr, "Failed to parse first line: "},
        {"bad-last.jsonl", line("x", R"("2025-01-01T00:00:00Z")") + "\n{broken\n", nullptr, nullptr, nullptr, nullptr,
         "Failed to parse last line: "},
    };
    TempHome home;
    auto dir = home.path() / "claude" / "projects" / "p";
    for (const auto& c : cases) write_file(dir / c.file, c.text);
    fs::create_directories(dir / "folder.jsonl");  // picked by its name, fails as a file

    auto list = scan("claude-code", (home.path() / "claude").string());
    auto logs = log_lines(home, "claude-code");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const SessionInfo* s = by_file(list, c.file);
        // The same prefix serves both ways: with the reason added it must be in the log for a bad
        // file, and on its own it must be missing for a good one.
        std::string warn = "WARN Failed to parse session " + (dir / c.file).string() + ": ";
        if (c.reason) {
            EXPECT_EQ(s, nullptr);
            EXPECT_TRUE(has_line(logs, warn + c.reason));
            continue;
        }
        ASSERT_NE(s, nullptr);
        auto j = scanner::to_json(*s);
        EXPECT_EQ(j["session_id"], c.id);
        EXPECT_EQ(j["session_start_time"], c.start ? ojson(c.start) : ojson(nullptr));
        EXPECT_EQ(j["session_end_time"], c.end ? ojson(c.end) : ojson(nullptr));
        EXPECT_EQ(dump_compact(j["duration_ms"]), c.duration);
        // The size is that of the whole file, blank lines and padding included, not of the lines
        // used.
        EXPECT_EQ(s->file_size, c.text.size());
        EXPECT_FALSE(has_line(logs, warn));
    }
    EXPECT_TRUE(has_line(logs, "WARN Failed to parse session " + (dir / "folder.jsonl").string() +
                                   ": Failed to read file: "));
    // Six of the nine cases have no reason set. The folder named like a session file adds a
    // warning but no record, and does not stop the files beside it from being read.
    EXPECT_EQ(list.size(), 6u);
}

namespace {

// `head`, then a hole of `hole` bytes (NUL bytes without a line feed), then `tail`.
void write_with_hole(const fs::path& file, const std::string& head, std::uint64_t hole, const std::string& tail) {
    // The tail starts right after the hole: with a 10-byte head and a hole of 100, it is placed at
    // offset 110 and the file is 110 bytes plus the tail. Only the two pieces are handed over as
    // data, which matters as the hole is longer than the line bound.
    write_sparse(file, head.size() + hole + tail.size(), {{0, head}, {head.size() + hole, tail}});
}

}  // namespace

// A NUL run longer than the line bound where the first, a middle or the
// last line would be: the scan takes the lines around it and warns once.
TEST(HistoryScan, RunsLongerThanTheLineBoundArePassedOverWithOneWarning) {
    // The hole alone is over the bound, so the run counts as too long wherever it stands and
    // whatever touches it.
    const std::uint64_t hole = lines::kMaxLineBytes + 4096;
    const std::string first = line("s", R"("2025-01-01T00:00:00Z")");
    const std::string last = line("s", R"("2025-01-01T00:00:05Z")");
    // A tail that starts with a line feed ends the run, and what follows is a line of its own. In
    // trail.jsonl nothing ends the run, in trail-ended.jsonl a line feed does; both must give the
    // last real line before it. The times are the same in all four files, since the run may not
    // change the result.
    struct Case {
        const char* file;
        std::string head, tail;
        const char* start;
        const char* end;
    } cases[] = {
        {"lead.jsonl", "", "\n" + first + "\n" + last + "\n", "2025-01-01T00:00:00Z", "2025-01-01T00:00:05Z"},
        {"middle.jsonl", first + "\n", "\n" + last + "\n", "2025-01-01T00:00:00Z", "2025-01-01T00:00:05Z"},
        {"trail.jsonl", first + "\n" + last + "\n", "", "2025-01-01T00:00:00Z", "2025-01-01T00:00:05Z"},
        {"trail-ended.jsonl", first + "\n" + last + "\n", "\n", "2025-01-01T00:00:00Z", "2025-01-01T00:00:05Z"},
    };
    TempHome home;
    auto dir = home.path() / ".claude" / "projects" / "p";
    for (const auto& c : cases) {
        write_with_hole(dir / c.file, c.head, hole, c.tail);
    }
    auto list = scan("claude-code", "~/.claude");
    auto logs = log_lines(home, "claude-code");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const SessionInfo* s = by_file(list, c.file);
        ASSERT_NE(s, nullptr);
        auto j = scanner::to_json(*s);
        EXPECT_EQ(j["session_start_time"], c.start);
        EXPECT_EQ(j["session_end_time"], c.end);
        // Counts whole equal lines instead of looking for a prefix. This fails if the run is
        // reported twice, for instance once from each end of the file, and also if the number in
        // the text is not 1.
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             "WARN " + lines::skipped_lines_text((dir / c.file).string(), 1)),
                  1);
    }

    // Codex: the session's first line after a run.
    auto codex = home.path() / ".codex" / "sessions" / "2025" / "01" / "01";
    // The run stands where the metadata line would be, so the payload has to be taken from the
    // first line after it. The times 03:04:05 and 03:04:09 give the 4000 ms checked below.
    write_with_hole(codex / "run.jsonl", "", hole,
                    "\n" + codex_meta(R"({"id":"c-1","cwd":"/w/app"})") + R"({"timestamp":"2025-01-02T03:04:09Z"})" +
                        "\n");
    auto cl = scan("codex", "~/.codex");
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(cl[0].session_id, "c-1");
    EXPECT_EQ(scanner::to_json(cl[0])["duration_ms"], 4000);
    EXPECT_TRUE(has_line(log_lines(home, "codex"),
                         "WARN " + lines::skipped_lines_text((codex / "run.jsonl").string(), 1)));

    // A snapshot's times: a run before the last line, and one after it;
    // both are passed over, as every line is read for the latest time.
    struct Snap {
        std::string tail;
        const char* end;
        std::size_t skipped;
    } snaps[] = {{"\n{\"timestamp\":\"2025-01-01T00:00:09Z\"}\n", "2025-01-01T00:00:09Z", 1},
                 {"", "2025-01-01T00:00:00Z", 1}};
    for (const auto& c : snaps) {
        const fs::path snap = home.path() / "snap.jsonl";
        // Both cases use the same path, so the file is removed to start the second one without
        // bytes of the first.
        fs::remove(snap);
        write_with_hole(snap, first + "\n", hole, c.tail);
        auto t = scanner::extract_timing_from_jsonl(snap);
        ASSERT_TRUE(t) << t.error();
        ASSERT_TRUE(t->start && t->end);
        EXPECT_EQ(database::format_rfc3339_z(*t->start), "2025-01-01T00:00:00Z");
        // In the second case only the first line has a time, so start and end are both 00:00:00.
        // The run still counts as one skipped line though nothing follows it.
        EXPECT_EQ(database::format_rfc3339_z(*t->end), c.end);
        EXPECT_EQ(t->skipped, c.skipped);
    }
}

TEST(HistoryScan, ClaudeCwdIsLookedForInTheFirstFiftyLinesCountingEmptyOnes) {
    TempHome home;
    auto dir = home.path() / ".claude" / "projects" / "p";
    auto with_cwd_on = [](int line_no) {
        std::string text = line("s", R"("2025-01-01T00:00:00Z")") + "\n";
        for (int i = 2; i < line_no; ++i) text += (i % 2 ? "\n" : "not json\n");
        text += R"({"cwd":"/dir/with \"quote\""})" "\n";
        return text + line("s", R"("2025-01-01T00:00:01Z")") + "\n";
    };
    write_file(dir / "fifty.jsonl", with_cwd_on(50));
    write_file(dir / "fifty-one.jsonl", with_cwd_on(51));

    auto list = scan("claude-code", "~/.claude");
    ASSERT_EQ(list.size(), 2u);
    // The record holds the plain path with its quotes, while the log line checked below shows it
    // escaped. The two expected texts differ for that reason.
    EXPECT_EQ(by_file(list, "fifty.jsonl")->cwd, std::optional<std::string>(R"(/dir/with "quote")"));
    EXPECT_EQ(by_file(list, "fifty-one.jsonl")->cwd, std::nullopt);
    auto logs = log_lines(home, "claude-code");
    EXPECT_TRUE(has_line(logs, R"(DEBUG ✓ Extracted CWD from session fifty: Some("/dir/with \"quote\""))"));
    // Not finding a cwd is a debug line, not a warning: the session is still recorded, with its
    // cwd unset.
    EXPECT_TRUE(has_line(logs, "DEBUG No CWD found in session fifty-one (file: " + (dir / "fifty-one.jsonl").string() + ")"));
}

// Many files are read on several threads: the records and every file's
// lines still come in listing order, failures in their place.
TEST(HistoryScan, ClaudeFilesReadTogetherKeepListingOrder) {
    TempHome home;
    const fs::path projects = home.path() / ".claude" / "projects";
    // Three folders of 150 files, 450 in all. Numbers ending in 3 are left empty and fail, 45 of
    // them; those ending in 7 have a line without a cwd; the rest have one. This mixes the three
    // kinds of log line all through the listing, so a swapped pair of results shows up.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 150; ++i) {
            std::string id = "s" + std::to_string(p) + "-" + std::to_string(i);
            std::string text;
            if (i % 10 == 7) text = line(id, R"("2025-01-01T00:00:00Z")") + "\n";
            else if (i % 10 != 3) text = line(id, R"("2025-01-01T00:00:00Z")", R"(,"cwd":"/w/)" + id + R"(")") + "\n";
            write_file(projects / ("p" + std::to_string(p)) / (id + ".jsonl"), text);
        }
    // A file directly in the projects folder, though named like a session, must give neither a
    // record nor a log line. The loop that builds the expected lines passes over it as well.
    write_file(projects / "not-a-project.jsonl", "");

    std::vector<std::string> names, lines;
    // The expected order comes from list_directory, not from a sort, since the order to keep is
    // the listing's own. The test therefore does not depend on the order the file system gives its
    // entries in.
    auto dirs = scanner::list_directory(projects);
    ASSERT_TRUE(dirs);
    for (const auto& d : *dirs) {
        if (!fs::is_directory(projects / d)) continue;
        auto files = scanner::list_directory(projects / d);
        ASSERT_TRUE(files);
        for (const auto& f : *files) {
            const std::string id = fs::path(f).stem().string();
            const fs::path path = projects / d / f;
            // Takes the number back out of the name, "s1-42" giving 42, to tell which of the three
            // kinds the file is.
            const int i = std::stoi(id.substr(id.find('-') + 1));
            if (i % 10 == 3) {
                lines.push_back("WARN Failed to parse session " + path.string() + ": File is empty");
                continue;
            }
            // Reached only by files that give a record. The failed ones have added their warning
            // and nothing else, so `names` has 405 entries while `lines` has one for each of the
            // 450 files, and then the count.
            names.push_back(f);
            lines.push_back(i % 10 == 7 ? "DEBUG No CWD found in session " + id + " (file: " + path.string() + ")"
                                        : "DEBUG ✓ Extracted CWD from session " + id + ": Some(\"/w/" + id + "\")");
        }
    }
    lines.push_back("INFO 📊 Found " + std::to_string(names.size()) + " Claude Code sessions");

    auto list = scan("claude-code", "~/.claude");
    std::vector<std::string> got_names;
    for (const auto& s : list) got_names.push_back(s.file_name);
    EXPECT_EQ(got_names, names);
    // The whole log is compared, order included. An extra line fails here as much as a missing or
    // a moved one.
    EXPECT_EQ(log_lines(home, "claude-code"), lines);
}

TEST(HistoryScan, DispatchByProviderAndMissingDirectories) {
    TempHome home;
    // A missing base path is empty for any id, before the id is looked at.
    EXPECT_TRUE(scan("claude-code", "~/nowhere").empty());
    EXPECT_TRUE(scan("Codex", "~/nowhere").empty());
    EXPECT_TRUE(scan("opencode", "~/nowhere").empty());

    fs::create_directories(home.path() / "base");
    auto bad = korvel::providers::history_import::scan_all_sessions("Codex", "~/base");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unsupported provider: Codex");
    // The provider's own directory missing: empty, and no log line.
    for (std::string p : {"claude-code", "codex", "github-copilot", "gemini-code", "opencode"}) {
        // The base exists but is empty, so each provider finds its own directory missing. Having
        // no history is an ordinary state and must not look like a fault in the log.
        EXPECT_TRUE(scan(p, "~/base").empty());
        EXPECT_TRUE(log_lines(home, p).empty()) << p;
    }
}

TEST(HistoryScan, CodexFilesAtAnyDepthAndPayloadChecks) {
    TempHome home;
    auto sessions = home.path() / ".codex" / "sessions";
    // From 03:04:05 to 03:04:06.25 gives the 1250 ms expected below. The cwd ends in a slash on
    // purpose: the project name must still be "repo", and the record keeps the path as it was
    // written.
    auto ok = codex_meta(R"({"id":"c-1","cwd":"/work/repo/"})") +
              R"({"timestamp":"2025-01-02T03:04:06.25Z","type":"event"})" "\n";
    write_file(sessions / "2025" / "01" / "02" / "rollout-1.jsonl", ok);
    // A cwd of "/" has no last part to name the project after, so the project is called "unknown".
    // The file also shows that one lying directly in the sessions folder is found, not just those
    // in dated folders.
    write_file(sessions / "top.jsonl", codex_meta(R"({"id":"c-2","cwd":"/"})"));
    write_file(sessions / "no-payload.jsonl", R"({"timestamp":"2025-01-02T03:04:05Z"})" "\n");
    write_file(sessions / "no-id.jsonl", codex_meta(R"({"cwd":"/w"})"));
    write_file(sessions / "no-cwd.jsonl", codex_meta(R"({"id":"c-3"})"));
    // A payload that is a text fails as an unreadable first line, not as one with a missing id.
    // The two fields are only asked for once the payload has the right shape.
    write_file(sessions / "payload-text.jsonl", codex_meta(R"("text")"));
    // A sound document under the wrong extension: it must be passed over, which the count of two
    // records shows.
    write_file(sessions / "rollout.json", codex_meta(R"({"id":"c-4","cwd":"/w"})"));

    auto list = scan("codex", "~/.codex");
    ASSERT_EQ(list.size(), 2u);
    const SessionInfo* deep = by_file(list, "rollout-1.jsonl");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->project_name, "repo");
    EXPECT_EQ(deep->session_id, "c-1");
    EXPECT_EQ(deep->cwd, std::optional<std::string>("/work/repo/"));
    EXPECT_EQ(deep->duration_ms, std::optional<std::int64_t>(1250));
    EXPECT_EQ(deep->file_size, ok.size());
    EXPECT_EQ(by_file(list, "top.jsonl")->project_name, "unknown");

    auto logs = log_lines(home, "codex");
    auto warn = [&](const char* file, const std::string& reason) {
        return "WARN Failed to parse Codex session " + (sessions / file).string() + ": " + reason;
    };
    EXPECT_TRUE(has_line(logs, warn("no-payload.jsonl", "No payload in session metadata")));
    EXPECT_TRUE(has_line(logs, warn("no-id.jsonl", "No session ID in payload")));
    EXPECT_TRUE(has_line(logs, warn("no-cwd.jsonl", "No cwd in payload")));
    EXPECT_TRUE(has_line(logs, warn("payload-text.jsonl", "Failed to parse first line: ")));
    EXPECT_EQ(logs.back(), "INFO 📊 Found 2 Codex sessions");
}

TEST(HistoryScan, CodexSearchEntersEachDirectoryOnceThroughLinkCycles) {
    TempHome home;
    auto sessions = home.path() / ".codex" / "sessions";
    write_file(sessions / "2025" / "a.jsonl", codex_meta(R"({"id":"a","cwd":"/w"})"));
    fs::create_directory_symlink("..", sessions / "2025" / "up");     // back to sessions
    fs::create_directory_symlink(sessions / "2025", sessions / "alias");  // the same directory twice

    auto list = scan("codex", "~/.codex");
    // The file can be reached as 2025/a.jsonl, as alias/a.jsonl and, by way of `up`, through paths
    // without end. One record means the directories are told apart by what they are and not by the
    // path that leads to them.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].session_id, "a");
}

TEST(HistoryScan, UnreadableDirectoriesBelowTheProviderFolderAreLoggedAndSkipped) {
    // Made first, before the files, as permission bits do not stop root and the closed folders
    // would otherwise be readable.
    Unprivileged user;
    TempHome home;
    auto claude = home.path() / ".claude" / "projects";
    write_file(claude / "open" / "s.jsonl", line("s", R"("2025-01-01T00:00:00Z")"));
    write_file(claude / "closed" / "t.jsonl", line("t", R"("2025-01-01T00:00:00Z")"));
    auto codex = home.path() / ".codex" / "sessions";
    write_file(codex / "2025" / "01" / "a.jsonl", codex_meta(R"({"id":"a","cwd":"/w"})"));
    write_file(codex / "2025" / "02" / "b.jsonl", codex_meta(R"({"id":"b","cwd":"/w"})"));
    fs::permissions(claude / "closed", fs::perms::none);
    fs::permissions(codex / "2025" / "01", fs::perms::none);
    // Asks with the effective ids (AT_EACCESS), as opening the directory does; a plain access()
    // would go by the real ids. Where the directory can be read in spite of its mode, the
    // expectations below make no sense and the test is skipped.
    if (::faccessat(AT_FDCWD, (codex / "2025" / "01").c_str(), R_OK, AT_EACCESS) == 0) GTEST_SKIP() << "directory permissions not enforced";

    auto c = scan("claude-code", "~/.claude");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].session_id, "s");
    EXPECT_TRUE(has_line(log_lines(home, "claude-code"), "WARN Failed to read directory " + (claude / "closed").string() + ": "));

    auto x = scan("codex", "~/.codex");
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].session_id, "b");
    EXPECT_TRUE(has_line(log_lines(home, "codex"), "WARN Failed to read directory " + (codex / "2025" / "01").string() + ": "));

    // Only the provider's own directory being unlistable fails the scan.
    fs::permissions(codex, fs::perms::none);
    // The same fault one level up is an error of the scan: with the provider's own directory
    // unreadable there is nothing to return, and an empty list would look like a home without
    // sessions. The Codex text names the directory, the Claude one has its own wording.
    auto top = korvel::providers::history_import::scan_all_sessions("codex", "~/.codex");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().rfind("Failed to read directory " + codex.string() + ": ", 0), 0u) << top.error();
    fs::permissions(claude, fs::perms::none);
    auto claude_top = korvel::providers::history_import::scan_all_sessions("claude-code", "~/.claude");
    ASSERT_FALSE(claude_top);
    EXPECT_EQ(claude_top.error().rfind("Failed to read Claude projects directory: ", 0), 0u);
    // Parents come before what is in them, since changing the mode of claude/closed needs search
    // permission on claude. Without giving the rights back, the temporary home could not be
    // emptied.
    for (auto p : {claude, claude / "closed", codex, codex / "2025" / "01"}) fs::permissions(p, fs::perms::owner_all);
}

TEST(HistoryScan, NonEmptyLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(scanner::non_empty_lines("a\r\n\r\n  \nb"), (V{"a", "b"}));
    EXPECT_EQ(scanner::non_empty_lines("a\n"), (V{"a"}));
    // Blank goes by Unicode, not just ASCII: C2 A0 is a no-break space and E2 80 A8 a line
    // separator. Neither counts as text, and the line separator does not end a line.
    EXPECT_EQ(scanner::non_empty_lines(" \t\r\n\xC2\xA0\n\xE2\x80\xA8"), V{});
    EXPECT_EQ(scanner::non_empty_lines(" x \r\ny\r"), (V{" x ", "y\r"}));  // returned unchanged, CR kept without LF
}

// The two ends of a file give the same lines as splitting the whole text,
// whatever the read size, less the lines longer than the bound.
TEST(HistoryScan, EdgeLinesEqualAWholeRead) {
    // 308 bytes: over the 200-byte bound used in half of the runs, and an ordinary line in the
    // runs with the full bound.
    const std::string long_line = "{\"x\":\"" + std::string(300, 'y') + "\"}";
    std::vector<std::string> texts = {
        "",
        "only",
        "only\n",
        "first\nlast\n\n \n\t\r\n\r\n",
        "\n\n\n  \nfirst\r\nmid\r\nlast\r\n",
        "a\r",
        "a\nb\r",
        " \n\t\n\r\n",
        long_line + "\n" + long_line + "x\n\n" + long_line + "z",
        "\xE3\x80\x80\nfirst\n" + std::string(200, '\n') + "last\n" + std::string(200, ' ') + "\n",
        "\xC2\xA0lead\n" + long_line + "\r\n\xE2\x80\x83\n",
        // Longer than the 200-byte bound below: at the start, between lines,
        // at the end; NUL runs as a crash leaves them.
        long_line + "\nfirst\nlast\n",
        "first\n" + long_line + "\n\nlast",
        "first\nlast\n" + long_line,
        "first\nlast\n" + std::string(1000, '\0'),
        "first\n" + std::string(1000, '\0') + "\nlast\n",
        long_line,
    };
    {
        std::string many;
        // Each line whose number divides by 7 is empty, number 0 included. The text therefore
        // starts with an empty line, and its 120 lines are more than the largest `head` of 50.
        for (int i = 0; i < 120; ++i) many += (i % 7 ? "line " + std::to_string(i) : std::string()) + "\n";
        texts.push_back(many);
    }
    TempHome home;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string& text = texts[t];
        fs::path file = home.path() / ("f" + std::to_string(t));
        write_file(file, text);
        // The same texts run under both bounds. With 200 the long lines drop out; with the full
        // bound none does, and the result can also be held against non_empty_lines, which takes no
        // bound.
        for (std::size_t max : {std::size_t{200}, lines::kMaxLineBytes}) {
            // Whole-text split, empty lines included, long ones left out.
            std::vector<std::string> all, nonempty;
            std::size_t skipped = 0;
            for (std::size_t pos = 0; pos < text.size();) {
                std::size_t nl = text.find('\n', pos);
                std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? text.size() : nl + 1;
                // The length is taken before the CR is removed, so the CR of a CRLF line counts
                // towards the bound. A long line goes into neither list, so it cannot become the
                // first or last line and does not use up a place in the head.
                if (l.size() > max) {
                    ++skipped;
                    continue;
                }
                // The CR belongs to the line end only when a line feed follows. The text "a\r"
                // therefore keeps it, while "a\r\n" gives "a".
                if (nl != std::string::npos && !l.empty() && l.back() == '\r') l.pop_back();
                all.push_back(l);
                if (!scanner::is_blank(l)) nonempty.push_back(l);
            }
            if (max == lines::kMaxLineBytes) {
                std::vector<std::string> split;
                for (auto l : scanner::non_empty_lines(text)) split.emplace_back(l);
                EXPECT_EQ(nonempty, split) << "text " << t;
            }
            // A head of 0 passes no lines on, and 50 is more than many of the texts have. Chunks
            // of 1, 2, 3 and 7 bytes cut a CRLF and the three-byte blanks in two at a read's end,
            // and 65536 takes each text in one read.
            for (std::size_t head : {0u, 3u, 50u})
                for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 65536u}) {
                    SCOPED_TRACE("text " + std::to_string(t) + " max " + std::to_string(max) + " head " +
                                 std::to_string(head) + " chunk " + std::to_string(chunk));
                    std::vector<std::string> seen;
                    auto r = scanner::read_edge_lines(
                        file, head, [&](std::string_view l) { return seen.emplace_back(l), true; }, chunk, max);
                    ASSERT_TRUE(r) << r.error();
                    EXPECT_EQ(r->size, text.size());
                    // Both ends skip blank lines. A text with a single line that counts gives it
                    // as first and as last, and a text without one gives neither.
                    EXPECT_EQ(r->first, nonempty.empty() ? std::nullopt : std::optional<std::string>(nonempty.front()));
                    EXPECT_EQ(r->last, nonempty.empty() ? std::nullopt : std::optional<std::string>(nonempty.back()));
                    // The head is taken from `all`, so empty lines are passed on and counted. The
                    // min keeps the range inside the list when the text has fewer lines than asked
                    // for.
                    std::vector<std::string> expected(all.begin(), all.begin() + std::min(head, all.size()));
                    EXPECT_EQ(seen, expected);
                    // Only the long lines the two ends passed over are counted.
                    EXPECT_LE(r->skipped, skipped);
                    if (skipped == 0) {
                        EXPECT_EQ(r->skipped, 0u);
                    }
                }
        }
    }
    // The first line is fine and the bad bytes come after it. The whole read must fail, not return
    // the part before them.
    write_file(home.path() / "bad", "ok\n\xFF\xFE\n");
    auto bad = scanner::read_edge_lines(home.path() / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

namespace {

std::string copilot_doc(const std::string& id, const std::string& timeline) {
    return R"({"sessionId":")" + id + R"(","startTime":"2026-01-01T00:00:00Z","chatMessages":[],"timeline":)" +
           timeline + "}";
}

}  // namespace

TEST(HistoryScan, CopilotSessionsBecomeSnapshotsOnce) {
    TempHome home;
    auto state = home.path() / ".copilot" / "history-session-state";
    // The trusted folder is written with a tilde but the record's cwd is the full path, so it has
    // to be expanded before paths from the timeline are compared with it.
    write_file(home.path() / ".copilot" / "config.json", R"({"trusted_folders":["~/work/app"]})");
    // `arguments` is a JSON text inside a JSON string, hence the doubled escaping. Its path lies
    // in the trusted folder, which gives the session its project "app" and its cwd. The times run
    // from 1.5 s to 3 s, so 1500 ms; the null timestamp of the last entry is passed over.
    const std::string timeline =
        R"([{"type":"user","timestamp":"2026-01-01T00:00:01.5Z"},)"
        R"({"type":"tool_call_requested","timestamp":"2026-01-01T00:00:03Z","arguments":"{\"path\":\")" +
        (home.path() / "work/app/main.c").string() + R"(\"}"},{"type":"copilot","timestamp":null}])";
    write_file(state / "session_abc.json", copilot_doc("abc", timeline));
    write_file(state / "session_free.json", copilot_doc("free", R"([{"type":"user","timestamp":"later"}])"));
    write_file(state / "session_empty.json", copilot_doc("empty", "[]"));
    // Near misses of session_*.json: a hyphen for the underscore, a capital S, a capital
    // extension, and something after the extension. Each holds a sound document, so only the name
    // can keep it out.
    for (const char* skipped : {"session-abc.json", "Session_abc.json", "session_abc.JSON", "session_abc.json.bak"})
        write_file(state / skipped, copilot_doc("skipped", timeline));

    auto first = scan("github-copilot", "~/.copilot");
    ASSERT_EQ(first.size(), 2u);
    const SessionInfo* abc = nullptr;
    const SessionInfo* free = nullptr;
    // The records have to be told apart by project, because the id in a record belongs to the
    // snapshot and is not the document's "abc" or "free".
    for (const auto& s : first) (s.project_name == "app" ? abc : free) = &s;
    ASSERT_TRUE(abc && free);
    auto snapshots = home.korvel() / "providers" / "copilot" / "snapshots";
    EXPECT_EQ(abc->file_path, snapshots / (abc->session_id + ".jsonl"));
    EXPECT_EQ(abc->file_name, abc->session_id + ".jsonl");
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(abc->session_id.size(), 36u);
    EXPECT_EQ(abc->file_size, fs::file_size(abc->file_path));
    EXPECT_EQ(abc->cwd, std::optional<std::string>((home.path() / "work/app").string()));
    auto j = scanner::to_json(*abc);
    EXPECT_EQ(j["session_start_time"], "2026-01-01T00:00:01.500Z");
    EXPECT_EQ(j["session_end_time"], "2026-01-01T00:00:03Z");
    EXPECT_EQ(j["duration_ms"], 1500);
    // Not under a trusted folder, no parsable time: still a record.
    EXPECT_EQ(free->project_name, "copilot-sessions");
    EXPECT_EQ(free->cwd, std::nullopt);
    EXPECT_EQ(dump_compact(scanner::to_json(*free)["duration_ms"]), "null");

    auto logs = log_lines(home, "github-copilot");
    EXPECT_TRUE(has_line(logs, "WARN Failed to parse Copilot session " + (state / "session_empty.json").string() +
                                   ": Session has empty timeline"));
    EXPECT_EQ(logs.back(), "INFO 📊 Found 2 GitHub Copilot sessions");
    auto index = parse_json_strict(read_file(home.korvel() / "providers" / "copilot" / "metadata.json"));
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["sessions"].size(), 2u);
    // A document that fails leaves no entry in the index, so the index holds only the two sessions
    // that have a snapshot.
    EXPECT_FALSE((*index)["sessions"].contains("session_empty.json"));

    // A second scan keeps the snapshot; a changed session file does not refresh it.
    std::string before = read_file(abc->file_path);
    write_file(state / "session_abc.json", copilot_doc("abc", R"([{"type":"user","timestamp":"2027-01-01T00:00:00Z"}])"));
    // `abc` points into `first`, which is kept alive beside `second` for the comparisons that
    // follow.
    auto second = scan("github-copilot", "~/.copilot");
    ASSERT_EQ(second.size(), 2u);
    const SessionInfo* again = by_file(second, abc->file_name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->file_path, abc->file_path);
    // The document now has a time in 2027, yet the snapshot still has its old bytes: once a
    // session is in the index, a scan uses the snapshot it has.
    EXPECT_EQ(read_file(abc->file_path), before);
}

namespace {

// A refused command marks the test as failed and prints the answer, and an answer without a value
// gives null. Tests that expect a refusal call request themselves and read "error".
ojson value_of(const ojson& answer) {
    EXPECT_EQ(answer["ok"], true) << dump_compact(answer);
    return answer.contains("value") ? answer["value"] : ojson();
}

void save_config(Headless& h, const std::string& provider, const ojson& cfg) {
    value_of(h.request("save_provider_config_command", {{"providerId", provider}, {"config", cfg}}));
}

// `selected` is a JSON array. A braced {"alpha"} at the call becomes an array with one entry; an
// empty list is passed as ojson::array(), as plain braces would give null.
ojson provider_config(bool enabled, const std::string& home, const std::string& selection, ojson selected) {
    return {{"enabled", enabled},       {"homeDirectory", home},   {"projectSelection", selection},
            {"selectedProjects", selected}, {"lastScanned", nullptr}, {"syncMode", "Nothing"}};
}

}  // namespace

TEST(HistoryScanCommands, ScanKeepsSelectedProjectsAndRecordsThem) {
    TempHome home;
    auto projects = home.path() / "claude-home" / "projects";
    write_file(projects / "alpha" / "a1.jsonl", line("a1", R"("2025-01-01T00:00:00Z")"));
    write_file(projects / "alpha" / "a2.jsonl", line("a2", R"("2025-01-01T00:00:00Z")"));
    write_file(projects / "beta" / "b1.jsonl", line("b1", R"("2025-01-01T00:00:00Z")"));
    Headless h(home.path());

    // Asked before any scan, for the record of a provider nothing has run for. It is kept to
    // compare with the record after the reset at the end.
    auto untouched = value_of(h.request("get_session_sync_progress", {{"providerId", "claude-code"}}));
    EXPECT_EQ(dump_compact(untouched),
              R"({"is_scanning":false,"is_syncing":false,"total_sessions":0,"synced_sessions":0,)"
              R"("current_provider":"","current_project":"","sessions_found":[],"errors":[],"is_complete":false,)"
              R"("initial_queue_size":null,"is_uploading":false})");

    // "all" is not "ALL": the selection applies.
    save_config(h, "claude-code", provider_config(true, "~/claude-home", "all", {"alpha"}));
    auto kept = value_of(h.request("scan_historical_sessions", {{"providerId", "claude-code"}}));
    ASSERT_EQ(kept.size(), 2u);
    // b1 was found by the scan but belongs to "beta", so the selection must drop it from the
    // answer, and the rows read next must not have it either.
    for (const auto& s : kept) EXPECT_EQ(s["project_name"], "alpha");

    auto rows = value_of(h.request(
        "execute_sql",
        {{"sql", "SELECT provider, project_name, session_id, file_name, file_path, file_size FROM agent_sessions "
                 "ORDER BY session_id"},
         {"params", ojson::array()}}));
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i]["provider"], "claude-code");
        EXPECT_EQ(rows[i]["project_name"], "alpha");
        EXPECT_EQ(rows[i]["session_id"], "a" + std::to_string(i + 1));
        EXPECT_EQ(rows[i]["file_path"], (projects / "alpha" / ("a" + std::to_string(i + 1) + ".jsonl")).string());
        // The size of a1 serves for both rows, as the two files differ in one digit of the id and
        // are equally long.
        EXPECT_EQ(rows[i]["file_size"], fs::file_size(projects / "alpha" / "a1.jsonl"));
    }
    auto progress = value_of(h.request("get_session_sync_progress", {{"providerId", "claude-code"}}));
    EXPECT_EQ(progress["is_scanning"], false);
    EXPECT_EQ(progress["total_sessions"], 2);
    EXPECT_EQ(progress["current_provider"], "claude-code");
    // The progress record holds the sessions after the filter, the same list the command returned,
    // and not everything found on disk.
    EXPECT_EQ(progress["sessions_found"], kept);

    auto logs = log_lines(home, "claude-code");
    EXPECT_TRUE(has_line(logs, "INFO 📋 Filtering to 1 selected projects: alpha"));
    EXPECT_TRUE(has_line(logs, "DEBUG   Skipping session b1 (project 'beta' not in selected projects)"));
    EXPECT_TRUE(has_line(logs, "INFO ✓ Inserted 2 sessions into database"));

    EXPECT_TRUE(value_of(h.request("reset_session_sync_progress", {{"providerId", "claude-code"}})).is_null());
    EXPECT_EQ(value_of(h.request("get_session_sync_progress", {{"providerId", "claude-code"}})), untouched);
}

TEST(HistoryScanCommands, RefusedScansClearTheScanningFlag) {
    TempHome home;
    fs::create_directories(home.path() / "codex-home" / "sessions");
    Headless h(home.path());
    auto progress = [&](const std::string& p) {
        return value_of(h.request("get_session_sync_progress", {{"providerId", p}}));
    };

    // No config has been saved for codex, though its folder exists, and that counts as not
    // enabled. The refusal has to end with the scanning flag cleared, or the progress would show a
    // scan that never finishes.
    auto off = h.request("scan_historical_sessions", {{"providerId", "codex"}});
    EXPECT_EQ(off["error"], "Provider 'codex' is not enabled");
    EXPECT_EQ(progress("codex")["is_scanning"], false);
    EXPECT_TRUE(has_line(log_lines(home, "codex"), "WARN ⚠ Provider 'codex' is not enabled"));

    // Written directly to the config file, because the save command could not be used to store
    // broken JSON. Here the scan fails earlier, while the config is loaded, and the flag must be
    // cleared on that path too.
    write_file(home.korvel() / "providers" / "github-copilot.json", "{broken");
    auto broken = h.request("scan_historical_sessions", {{"providerId", "github-copilot"}});
    EXPECT_EQ(broken["error"].get<std::string>().rfind("Failed to load provider config: ", 0), 0u) << broken;
    EXPECT_EQ(progress("github-copilot")["is_scanning"], false);

    // A failing history scan keeps its text in the record.
    // (A project directory that is a file cannot be listed.)
    write_file(home.path() / "codex-home" / "storage" / "project", "not a directory");
    // The same base folder serves for opencode, which looks below storage/project in it. That
    // entry is a file, so listing it fails with ENOTDIR, number 20 on Linux, as the expected text
    // says.
    save_config(h, "opencode", provider_config(true, "~/codex-home", "ALL", ojson::array()));
    auto failed = h.request("scan_historical_sessions", {{"providerId", "opencode"}});
    const std::string text =
        "Failed to get OpenCode projects: Failed to read project directory: Not a directory (os error 20)";
    EXPECT_EQ(failed["error"], text);
    auto rec = progress("opencode");
    EXPECT_EQ(rec["is_scanning"], false);
    // The list has this one text and nothing more, and it equals the error the command gave.
    EXPECT_EQ(dump_compact(rec["errors"]), "[\"" + text + "\"]");
}

// Scanning again with nothing changed writes nothing: the rows keep their
// upload mark and computed state (and so nothing is announced, which the
// recording tests count; here the watcher the saved setting starts may
// announce the files on its own). What changed is recorded again, a file
// rewritten with the same bytes included.
TEST(HistoryScanCommands, ARescanRecordsOnlyWhatChanged) {
    TempHome home;
    auto projects = home.path() / "claude-home" / "projects";
    auto an_hour_ago = [](const fs::path& p) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    for (const char* id : {"a1", "a2", "a3"}) {
        write_file(projects / "alpha" / (std::string(id) + ".jsonl"), line(id, R"("2025-01-01T00:00:00Z")"));
        an_hour_ago(projects / "alpha" / (std::string(id) + ".jsonl"));
    }
    Headless h(home.path());
    save_config(h, "claude-code", provider_config(true, "~/claude-home", "ALL", ojson::array()));
    // Expects all three sessions each time: a file that is not recorded again is still part of the
    // answer. The assertion leaves only this lambda, not the test.
    auto scan = [&] { ASSERT_EQ(value_of(h.request("scan_historical_sessions", {{"providerId", "claude-code"}})).size(), 3u); };
    auto sql = [&](const std::string& text) {
        return value_of(h.request("execute_sql", {{"sql", text}, {"params", ojson::array()}}));
    };
    // Rows written since they were marked done, or not done.
    auto touched = [&] {
        // A row counts as touched as soon as one of the three marks set by the UPDATE below is
        // gone. Writing a row again resets its state, so its id turns up here. Before the UPDATE,
        // all the new rows count.
        std::vector<std::string> out;
        for (const auto& r : sql("SELECT session_id FROM agent_sessions WHERE synced_to_server = 0 OR "
                                 "core_metrics_status = 'pending' OR uploaded_at != 7 ORDER BY session_id"))
            out.push_back(r["session_id"]);
        return out;
    };
    scan();
    EXPECT_EQ(touched().size(), 3u);
    sql("UPDATE agent_sessions SET synced_to_server = 1, core_metrics_status = 'completed', uploaded_at = 7");

    scan();
    EXPECT_TRUE(touched().empty());

    fs::path a1 = projects / "alpha" / "a1.jsonl", a2 = projects / "alpha" / "a2.jsonl";
    // a1 keeps its bytes and moves by 5 seconds, so the time alone must be enough for it to be
    // recorded again. a2 gets another line and so another size. a3 is left alone and must not
    // appear in the result.
    fs::last_write_time(a1, fs::last_write_time(a1) + std::chrono::seconds(5));
    write_file(a2, read_file(a2) + "\n" + line("a2", R"("2025-01-01T01:00:00Z")"));
    an_hour_ago(a2);
    scan();
    EXPECT_EQ(touched(), (std::vector<std::string>{"a1", "a2"}));
}

// A rescan gives exactly the records a scan reading every file gives: for
// files that kept their stamp it takes them from the last scan's rows, and
// a file whose size, modification time or identity (replaced by a rename,
// same size and time) moved is read again. A file rewritten in place with
// its stamp put back keeps its old record: such a file is not opened.
TEST(HistoryScanCommands, ARescanGivesTheRecordsOfAFullReadWithoutOpeningUnchangedFiles) {
    TempHome home;
    const fs::path base = home.path() / "claude-home";
    const fs::path alpha = base / "projects" / "alpha", beta = base / "projects" / "beta";
    auto an_hour_ago = [](const fs::path& p) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    // Reads the time with its nanoseconds, which set_stamp puts back in full. A stamp rounded to
    // seconds would differ from the recorded one and make the file look changed.
    auto stamp_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mtim;
    };
    auto set_stamp = [](const fs::path& p, timespec t) {
        // utimensat takes the access time first and then the modification time; both are set to
        // the same value.
        const timespec both[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
    };
    // Same length, other times and working directory.
    auto body = [](const std::string& id, char digit) {
        return line(id, std::string(R"("2025-01-01T00:00:0)") + digit + R"(.123456789Z")",
                    std::string(R"(,"cwd":"/w/)") + digit + "\"") +
               "\n\n" + R"({"type":"summary"})" + "\n" +
               line(id, std::string(R"("2025-01-0)") + digit + R"(T05:06:07Z")") + "\n";
    };
    const fs::path a1 = alpha / "a1.jsonl", a2 = alpha / "a2.jsonl", a3 = alpha / "a3.jsonl", a4 = alpha / "a4.jsonl",
                   b1 = beta / "b1.jsonl", bad = beta / "bad.jsonl";
    write_file(a1, body("a1", '1'));
    write_file(a2, body("a2", '2'));
    write_file(a3, body("a3", '3'));
    write_file(a4, std::string(R"({"type":"summary"})") + "\n" + line("a4", R"("2025-02-01T00:00:00Z")"));  // no cwd, no start
    write_file(b1, body("b1", '4'));
    // An empty file gives no record, so the six files make five sessions in each scan, also when
    // the results come from the rows of the last one.
    write_file(bad, "");
    for (const auto& p : {a1, a2, a3, a4, b1, bad}) an_hour_ago(p);

    Headless h(home.path());
    save_config(h, "claude-code", provider_config(true, "~/claude-home", "ALL", ojson::array()));
    auto import = [&] { return value_of(h.request("scan_historical_sessions", {{"providerId", "claude-code"}})); };
    // Every file read: the records as the scan gives them.
    auto full_read = [&] {
        ojson out = ojson::array();
        // Scans in the test process without handing over anything recorded, so it reads each file.
        // This is the reference the host's answers are held against.
        for (const auto& s : scan("claude-code", base.string())) out.push_back(scanner::to_json(s));
        return out;
    };
    // Gives null when no record has that path, which is how the end of the test sees that a4 is
    // gone.
    auto record_of = [](const ojson& list, const fs::path& file) {
        for (const auto& r : list)
            if (r["file_path"] == file.string()) return r;
        return ojson();
    };

    const ojson first = import();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(dump_compact(first), dump_compact(full_read()));
    // The second import finds each file as it was and must give the same text as the first, down
    // to null fields and order.
    EXPECT_EQ(dump_compact(import()), dump_compact(first));

    // a1 grows with its time put back; a2 is rewritten (same size, later
    // time); a3 is replaced by a file of the same size and time; b1 is
    // rewritten in place with its stamp put back.
    {
        const timespec t = stamp_of(a1);
        // Only the size differs now, as the old time is put back. The added line also moves the
        // session's end to 09:00:00, so an old record would be noticed.
        write_file(a1, body("a1", '1') + line("a1", R"("2025-01-01T09:00:00Z")") + "\n");
        set_stamp(a1, t);
    }
    {
        const timespec t = stamp_of(a2);
        write_file(a2, body("a2", '5'));
        // Size and identity stay, and the time moves by one second.
        set_stamp(a2, {t.tv_sec + 1, t.tv_nsec});
    }
    {
        const timespec t = stamp_of(a3);
        const fs::path next = alpha / "a3.next";
        write_file(next, body("a3", '6'));
        set_stamp(next, t);
        // The rename puts another file in a3's place, with the size and time of the old one. The
        // size is checked next, to make sure that only the identity can give the change away.
        fs::rename(next, a3);
        ASSERT_EQ(fs::file_size(a3), record_of(first, a3)["file_size"].get<std::uint64_t>());
    }
    {
        const timespec t = stamp_of(b1);
        write_file(b1, body("b1", '7'));
        set_stamp(b1, t);
    }
    // Taken after the four changes and before the next import, so both see the same files.
    const ojson read_now = full_read();
    const ojson after = import();
    ASSERT_EQ(after.size(), 5u);
    for (const auto& file : {a1, a2, a3, a4}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(dump_compact(record_of(after, file)), dump_compact(record_of(read_now, file)));
    }
    // The full read must show a change in b1 first. Without that, the next check, that the import
    // still gives the old record, would prove nothing.
    EXPECT_NE(dump_compact(record_of(read_now, b1)), dump_compact(record_of(first, b1)));
    EXPECT_EQ(dump_compact(record_of(after, b1)), dump_compact(record_of(first, b1)));
    EXPECT_EQ(dump_compact(import()), dump_compact(after));

    // The rows of files gone go with them.
    auto rows_of = [&](const fs::path& file) {
        return dump_compact(value_of(h.request(
            "execute_sql", {{"sql", "SELECT file_size FROM history_scan_files WHERE file_path = ?"},
                            {"params", ojson::array({file.string()})}})));
    };
    // The table keeps one row per file, found by its full path. After the removal, an import has
    // to run before the row is gone.
    EXPECT_EQ(rows_of(a4), "[{\"file_size\":" + std::to_string(fs::file_size(a4)) + "}]");
    fs::remove(a4);
    EXPECT_EQ(dump_compact(record_of(import(), a4)), "null");
    EXPECT_EQ(rows_of(a4), "[]");
}

// The scan hands each file's facts to recording from the reads it made
// itself (they differ from its own: the last timestamped line is not the
// last line); a file recorded as it is now gets none, as recording leaves it.
TEST(HistoryScan, RecordsCarryTheFactsRecordingWouldRead) {
    TempHome home;
    auto claude = home.path() / "claude";
    auto codex = home.path() / "codex";
    // The first and last lines are summaries without a time, so the scan's own start and end would
    // be missing. The facts have to come from the timestamped lines between them, 00:00:00 to
    // 00:05:00, which is where the two ways of reading differ.
    write_file(claude / "projects" / "p" / "a.jsonl",
               R"({"type":"summary"})" "\n" + line("a", R"("2025-01-01T00:00:00Z")", R"(,"cwd":"/w/a")") + "\n" +
                   line("a", R"("2025-01-01T00:05:00Z")") + "\n" + R"({"type":"summary","summary":"s"})");
    write_file(claude / "projects" / "p" / "b.jsonl", line("b", R"("2025-01-01T01:00:00Z")") + "\n");
    write_file(codex / "sessions" / "2025" / "r.jsonl",
               codex_meta(R"({"id":"r","cwd":"/w/r"})") + R"({"timestamp":"2025-01-02T03:09:05Z"})" "\n");
    struct Case {
        const char* provider;
        fs::path base;
    } cases[] = {{"claude-code", claude}, {"codex", codex}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        auto found = scan(c.provider, c.base.string());
        ASSERT_FALSE(found.empty());
        providers::db_helpers::RecordedFiles recorded;
        for (const auto& s : found) {
            SCOPED_TRACE(s.file_name);
            ASSERT_TRUE(s.file_facts);
            // Reads the file the way recording does, on its own. The facts carried by the scan are
            // compared with it field by field, as recording will use them in its place.
            auto own = providers::db_helpers::read_session_file_facts(c.provider, s.file_path);
            const auto& got = s.file_facts->facts;
            EXPECT_EQ(got.cwd, own.cwd);
            EXPECT_EQ(got.start, own.start);
            EXPECT_EQ(got.end, own.end);
            EXPECT_EQ(got.has_lines, own.has_lines);
            EXPECT_EQ(s.file_facts->size, s.file_size);
            struct stat st {};
            ASSERT_EQ(::stat(s.file_path.c_str(), &st), 0);
            // Seconds and nanoseconds joined into one number: 2 s and 5 ns become 2000000005. It
            // must be exact, because the recorded time is compared with it to tell whether a file
            // changed.
            EXPECT_EQ(s.file_facts->mtime_ns, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
            recorded[s.file_path.native()] = {s.file_facts->size, s.file_facts->mtime_ns};
        }
        // One file changed since: only it is read for facts again.
        recorded.begin()->second.mtime_ns -= 1;
        // The entry just changed is now one nanosecond older than its file, so that file counts as
        // changed and the others do not. The codex case has a single file, which is then the
        // changed one.
        const std::string changed = recorded.begin()->first;
        auto again = korvel::providers::history_import::scan_all_sessions(c.provider, c.base.string(), &recorded);
        ASSERT_TRUE(again) << again.error();
        ASSERT_EQ(again->size(), found.size());
        // Each session is still returned; only the facts are left out for files that are recorded
        // as they are now.
        for (const auto& s : *again) EXPECT_EQ(s.file_facts.has_value(), s.file_path.native() == changed) << s.file_name;
    }
}

// A Copilot session document is a session, with times when its timeline's
// entries have them and without when none does; the session ends at the
// latest time among its entries, which are not always in time order. A file
// that is no session document is none.
TEST(HistoryScanCommands, CopilotDocumentsAreSessionsEndingAtTheirLatestEntry) {
    TempHome home;
    auto state = home.path() / ".copilot" / "history-session-state";
    // An empty object and a file of blanks have the right name but hold no session, so two of the
    // four files give records.
    write_file(state / "session_object.json", "{}");
    write_file(state / "session_blank.json", "\n  \n");
    write_file(state / "session_untimed.json",
               copilot_doc("untimed", R"([{"type":"user","text":"hi"},{"type":"copilot","text":"hello"}])"));
    // The entry with the latest time, 12:16:24, stands in the middle. Taking the last entry would
    // end the session at 11:51:25.
    write_file(state / "session_timed.json",
               copilot_doc("timed", R"([{"type":"user","timestamp":"2025-11-20T11:40:00Z"},)"
                                    R"({"type":"copilot","timestamp":"2025-11-20T12:16:24Z"},)"
                                    R"({"type":"info","timestamp":"2025-11-20T11:51:25Z"}])"));
    Headless h(home.path());
    save_config(h, "github-copilot", provider_config(true, "~/.copilot", "ALL", ojson::array()));
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "github-copilot"}}));
    ASSERT_EQ(found.size(), 2u) << dump_compact(found);

    auto rows = value_of(h.request(
        "execute_sql", {{"sql", "SELECT session_id, file_path, session_start_time, session_end_time, duration_ms "
                                "FROM agent_sessions ORDER BY session_start_time NULLS FIRST"},
                        {"params", ojson::array()}}));
    // NULLS FIRST in the query puts the session without times in rows[0] and the timed one in
    // rows[1].
    ASSERT_EQ(rows.size(), 2u) << dump_compact(rows);
    EXPECT_TRUE(rows[0]["session_start_time"].is_null());
    EXPECT_TRUE(rows[0]["session_end_time"].is_null());
    // 2025-11-20T11:40:00Z in milliseconds since 1970. The end is 36 minutes and 24 seconds later,
    // which is 2184 s or 2184000 ms.
    EXPECT_EQ(rows[1]["session_start_time"], 1763638800000);
    EXPECT_EQ(rows[1]["session_end_time"], 1763638800000 + (36 * 60 + 24) * 1000);
    EXPECT_EQ(rows[1]["duration_ms"], (36 * 60 + 24) * 1000);
    for (const auto& s : found) {
        SCOPED_TRACE(dump_compact(s));
        // The answer's order is not relied on: each session is judged by whether it has a start,
        // and then end and duration must both be set or both be null.
        bool timed = !s["session_start_time"].is_null();
        EXPECT_EQ(s["session_end_time"], timed ? ojson("2025-11-20T12:16:24Z") : ojson(nullptr));
        EXPECT_EQ(s["duration_ms"], timed ? ojson((36 * 60 + 24) * 1000) : ojson(nullptr));
    }
}
