#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "database/sessions.hpp"
#include "database_test_support.hpp"
#include "database/recording.hpp"
#include "git_test_repo.hpp"
#include "manual_clock.hpp"
#include "providers/session_file_facts.hpp"
#include "providers/session_scanner.hpp"
#include "util/timestamp.hpp"
#include "database/queries.hpp"

using namespace korvel;
using namespace korvel::test;
using providers::db_helpers::insert_session_immediately;
using providers::db_helpers::ObservedSession;
using providers::db_helpers::record_sessions;
using providers::db_helpers::read_session_file_facts;

namespace {

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests/fixtures/store";

std::string line(const std::string& ts, const std::string& extra = "") {
    std::string s = R"({"type":"user")";
    if (!ts.empty()) s += R"(,"timestamp":")" + ts + "\"";
    if (!extra.empty()) s += "," + extra;
    return s + "}";
}

std::string git_repo(const fs::path& dir, const std::string& branch) {
    fs::create_directories(dir);
    std::string q = "'" + dir.string() + "'";
    std::string cmd = "cd " + q + " && git init -q -b " + branch + " && git -c user.name=t -c user.email=t@e commit -q "
                      "--allow-empty -m one && git rev-parse HEAD > .head";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto head = read_file(dir / ".head");
    return head.substr(0, 40);
}

class Recording : public StoreTest {
protected:
    Status record(const std::string& provider, const std::string& sid, const fs::path& file,
                  const std::string& project = "watcher-name") {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        return insert_session_immediately(store, provider, project, sid, file, ec ? 0 : size, std::nullopt, providers::db_helpers::read_session_file_facts);
    }
    fs::path file(const std::string& name, const std::vector<std::string>& lines, bool final_lf = true) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || final_lf ? "\n" : "");
        fs::path p = home.path() / "sessions" / name;
        write_file(p, text);
        return p;
    }
    ojson row(const std::string& sid) {
        return one("SELECT * FROM agent_sessions WHERE session_id = ?", {sid});
    }
    // As a history scan or catch-up hands sessions over.
    void import(const std::vector<std::pair<std::string, fs::path>>& sessions) {
        std::vector<ObservedSession> batch;
        for (const auto& [sid, p] : sessions)
            batch.push_back({"claude-code", "scan-name", sid, p, fs::file_size(p), std::nullopt, true});
        for (const auto& s : record_sessions(store, batch, providers::db_helpers::read_session_file_facts)) EXPECT_TRUE(s.ok()) << s.error();
    }
};

// 2025-01-01T10:00:00Z
constexpr std::int64_t kTen = 1735725600;

}  // namespace

TEST_F(Recording, WorkingDirectoryFollowsEachProvidersRule) {
    std::vector<std::string> third_line_cwd = {line("2025-01-01T00:00:00Z"), line(""), line("", R"("cwd":"/w/third")")};
    std::vector<std::string> payload_only = {line("2025-01-01T00:00:00Z", R"("payload":{"cwd":"/w/payload"})")};
    std::vector<std::string> not_a_string = {line("", R"("cwd":42)"), line("", R"("cwd":"/w/second")")};
    std::vector<std::string> late;
    for (int i = 0; i < 59; ++i) late.push_back(line("2025-01-01T00:00:00Z"));
    late.push_back(line("", R"("cwd":"/w/line60")"));
    struct Case {
        std::string provider;
        std::vector<std::string> lines;
        std::optional<std::string> cwd;
    } cases[] = {
        {"claude-code", third_line_cwd, "/w/third"},
        {"claude-code", payload_only, "/w/payload"},
        {"codex", payload_only, "/w/payload"},
        {"github-copilot", payload_only, std::nullopt},
        {"gemini-code", payload_only, std::nullopt},
        {"opencode", late, "/w/line60"},
        {"claude-code", late, std::nullopt},
        {"github-copilot", not_a_string, "/w/second"},
        {"some-other-tool", third_line_cwd, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto p = file("cwd" + std::to_string(n++) + ".jsonl", c.lines);
        EXPECT_EQ(read_session_file_facts(c.provider, p).cwd, c.cwd) << c.provider << " case " << n;
    }
}

TEST_F(Recording, NormalizedTranscriptFixtures) {
    auto late = read_session_file_facts("opencode", kFixtures / "transcript_cwd_line60.jsonl");
    EXPECT_EQ(late.cwd, "/work/late-cwd");
    ASSERT_TRUE(late.start && late.end);
    EXPECT_EQ(late.end->millis() - late.start->millis(), (65 * 60 + 30) * 1000 + 250);
    EXPECT_EQ(read_session_file_facts("claude-code", kFixtures / "transcript_cwd_line60.jsonl").cwd, std::nullopt);
    EXPECT_EQ(read_session_file_facts("gemini-code", kFixtures / "transcript_payload_cwd.jsonl").cwd, std::nullopt);
    EXPECT_EQ(read_session_file_facts("codex", kFixtures / "transcript_payload_cwd.jsonl").cwd, "/work/payload-only");
}

TEST_F(Recording, TimestampsAreStrictRfc3339InUtc) {
    using providers::db_helpers::parse_rfc3339;
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    } cases[] = {
        {"2025-01-01T10:00:00Z", 1735725600000},
        {"2025-01-01T12:00:00+02:00", 1735725600000},
        {"2025-01-01T07:30:00-02:30", 1735725600000},
        {"2025-01-01T10:00:00.1239Z", 1735725600123},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2025-01-01T10:00:00", std::nullopt},
        {"2025-01-01", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-01T10:00:00.Z", std::nullopt},
        {"2025-01-01T10:00:00Zjunk", std::nullopt},
        {"1735725600", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        EXPECT_EQ(t ? std::optional<std::int64_t>(t->millis()) : std::nullopt, c.millis) << c.text;
    }
    // Epoch numbers are not timestamps.
    auto p = file("numeric.jsonl", {R"({"timestamp":1735725600000})"});
    EXPECT_FALSE(read_session_file_facts("claude-code", p).start);
}

TEST_F(Recording, TimesComeFromFirstAndLastTimestampedLines) {
    auto p = file("times.jsonl", {"not json", line(""), line("2025-01-01T12:00:00+02:00"), line("2025-01-01T10:05:00Z"),
                                  line("2025-01-01T10:30:00.750Z"), line("bad time"), "{broken", ""});
    ASSERT_TRUE(record("claude-code", "t1", p).ok());
    auto r = row("t1");
    EXPECT_EQ(r["session_start_time"], 1735725600000);
    EXPECT_EQ(r["session_end_time"], 1735725600000 + 30 * 60 * 1000 + 750);
    EXPECT_EQ(r["duration_ms"], 30 * 60 * 1000 + 750);
    EXPECT_EQ(r["file_name"], "times.jsonl");
    EXPECT_EQ(r["file_size"], static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_TRUE(r["file_hash"].is_null());
    EXPECT_TRUE(logged("claude-code", "INFO 💾 Session t1 saved to local database | Start: 10:00:00, End: 10:30:00, "
                                      "Duration: 1800750ms"));

    // Without a final line feed, and with CRLF endings.
    auto q = file("crlf.jsonl", {line("2025-01-01T10:00:00Z") + "\r", line("2025-01-01T10:00:01Z") + "\r"}, false);
    auto f = read_session_file_facts("claude-code", q);
    ASSERT_TRUE(f.end);
    EXPECT_EQ(f.end->millis() - f.start->millis(), 1000);
}

TEST_F(Recording, SingleLineAndBackwardsTimes) {
    auto one_line = file("one.jsonl", {line("2025-01-01T10:00:00Z")});
    ASSERT_TRUE(record("claude-code", "one", one_line).ok());
    EXPECT_EQ(row("one")["duration_ms"], 0);

    auto backwards = file("back.jsonl", {line("2025-01-01T10:00:10Z"), line("2025-01-01T10:00:00Z")});
    ASSERT_TRUE(record("claude-code", "back", backwards).ok());
    EXPECT_EQ(row("back")["duration_ms"], -10000);
    ASSERT_TRUE(record("claude-code", "back", backwards).ok());
    EXPECT_EQ(row("back")["duration_ms"], 0);
}

// A file holds a session once one line is its provider's record (Claude
// Code and Codex: their own records; Copilot's snapshots: any entry of the
// session document), with times when a line has them and without when none
// does. A file with none is not recorded, said once per file and size.
TEST_F(Recording, AFileIsASessionOnceItHoldsOneOfItsProvidersRecords) {
    const std::string other_lines[] = {"nope", "[1,2]", R"({"type":"summary","summary":"s"})", R"({"payload":"p"})"};
    struct Case {
        const char* provider;
        const char* what;
        std::vector<std::string> lines;
        bool recorded;
        bool warned = true;  // an empty file is only being created: no warning
    } cases[] = {
        {"claude-code", "{}", {"{}"}, false},
        {"claude-code", "blank", {"", "  \t"}, false},
        {"claude-code", "empty", {}, false, false},
        {"claude-code", "not its records", {std::begin(other_lines), std::end(other_lines)}, false},
        {"claude-code", "untimed", {R"({"type":"user","sessionId":"s1","message":{}})"}, true},
        {"claude-code", "timed", {line("2025-01-01T10:00:00Z")}, true},
        {"codex", "{}", {"{}"}, false},
        {"codex", "blank", {" "}, false},
        {"codex", "not its records", {std::begin(other_lines), std::end(other_lines)}, false},
        {"codex", "untimed", {R"({"type":"session_meta","payload":{"id":"x","cwd":"/w"}})"}, true},
        {"codex", "timed", {"{}", line("2025-01-01T10:00:00Z")}, true},
        {"github-copilot", "blank", {""}, false},
        {"github-copilot", "not its records", {"nope", "[1,2]"}, false},
        {"github-copilot", "untimed", {line("", R"("cwd":"/w")"), line("bad time")}, true},
        {"github-copilot", "timed", {"{}", line("2025-01-01T10:00:00Z")}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sid = "u" + std::to_string(n++);
        SCOPED_TRACE(std::string(c.provider) + " " + c.what);
        auto p = file(sid + ".jsonl", c.lines, !c.lines.empty());
        const std::string warning = "WARN ⚠ No session record in " + p.string() + " (" +
                                    std::to_string(fs::file_size(p)) +
                                    " bytes); not recorded as a session until one is written";
        auto warnings = [&] {
            auto m = log_messages(c.provider);
            return std::count(m.begin(), m.end(), warning);
        };
        // Reported again unchanged: said once.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(record(c.provider, sid, p).ok());
        auto updated = emitter->ids("session-updated");
        EXPECT_EQ(std::count(updated.begin(), updated.end(), sid), c.recorded ? 2 : 0);
        if (c.recorded) {
            EXPECT_EQ(warnings(), 0);
            const bool timed = std::string(c.what) == "timed";
            EXPECT_EQ(row(sid)["session_start_time"].is_null(), !timed);
            EXPECT_EQ(row(sid)["session_end_time"].is_null(), !timed);
            continue;
        }
        EXPECT_EQ(sql("SELECT 1 FROM agent_sessions WHERE session_id = ?", {sid}).size(), 0u);
        EXPECT_EQ(warnings(), c.warned ? 1 : 0);

        auto lines = c.lines;
        lines.push_back(line("2025-01-01T10:00:00Z"));
        p = file(sid + ".jsonl", lines);
        ASSERT_TRUE(record(c.provider, sid, p).ok());
        EXPECT_EQ(row(sid)["session_start_time"], kTen * 1000);
    }
    // The history scan's facts, handed over with a settled file, say the same.
    auto q = file("h.jsonl", {"{}", line("", R"("cwd":"/w")")});
    timespec old[2] = {{kTen, 0}, {kTen, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, q.c_str(), old, 0), 0);
    auto edges = providers::session_scanner::read_edges_and_facts(q, "codex");
    ASSERT_TRUE(edges && edges->facts);
    EXPECT_TRUE(edges->facts->facts.no_session);
    ObservedSession s{"codex", "p", "h", q, fs::file_size(q), std::nullopt, true, edges->facts};
    // The reader is not asked: the handed facts hold.
    auto results = record_sessions(store, {s}, [](const std::string&, const fs::path&, const providers::db_helpers::FactsLimits&) {
        ADD_FAILURE() << "read again";
        return providers::db_helpers::SessionFileFacts{};
    });
    ASSERT_TRUE(results.front().ok());
    EXPECT_EQ(sql("SELECT 1 FROM agent_sessions WHERE session_id = 'h'").size(), 0u);
}

TEST_F(Recording, UnreadableFilesAndConvertedTranscriptsAreRecordedWithoutTimes) {
    // A converted transcript holds what its document had.
    auto untimed = file("t.jsonl", {"{}"});
    for (const char* provider : {"gemini-code", "opencode"}) {
        SCOPED_TRACE(provider);
        ASSERT_TRUE(record(provider, provider, untimed).ok());
        EXPECT_TRUE(row(provider)["session_start_time"].is_null());
    }
    EXPECT_TRUE(logged("database", "DEBUG ⚠ No CWD found in session file for provider opencode"));
    EXPECT_TRUE(logged("opencode", "INFO 💾 Session opencode saved to local database | No timing data extracted"));

    // Not read at all: its timing is not known, so it is recorded without.
    ASSERT_TRUE(record("codex", "m", home.path() / "missing.jsonl").ok());
    EXPECT_EQ(row("m")["file_size"], 0);
    std::string why = errno_text(ENOENT);
    EXPECT_TRUE(logged("database", "WARN ⚠ Failed to read file for timing extraction: " + why));
    EXPECT_TRUE(logged("codex", "WARN ⚠ Could not extract session timing: " + why +
                                    " - will save session without timing data"));
    // A session without both times is never offered for upload.
    EXPECT_EQ(sql("SELECT * FROM agent_sessions WHERE session_start_time IS NOT NULL").size(), 0u);
}

TEST_F(Recording, RerecordingMergesIntoOneRowAndResetsDerivedState) {
    auto p = file("s.jsonl", {line("2025-01-01T10:00:00Z", R"("cwd":"/w/first")")});
    ASSERT_TRUE(record("claude-code", "s", p).ok());
    sql("UPDATE agent_sessions SET uploaded_at = 1, synced_to_server = 1, processing_status = 'completed', "
        "core_metrics_status = 'completed', sync_failed_reason = 'gone', ai_model_summary = 'kept'");
    auto created = row("s")["created_at"];

    // Read again as it was (another modification time): its sync state and
    // what was derived from it stand.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(5));
    ASSERT_TRUE(record("claude-code", "s", p).ok());
    auto r = row("s");
    EXPECT_EQ(r["synced_to_server"], 1);
    EXPECT_EQ(r["processing_status"], "completed");
    EXPECT_EQ(r["core_metrics_status"], "completed");
    EXPECT_EQ(r["sync_failed_reason"], "gone");

    p = file("s.jsonl", {line("2025-01-01T10:00:00Z", R"("cwd":"/w/first")"), line("2025-01-01T11:00:00Z")});
    ASSERT_TRUE(record("claude-code", "s", p).ok());
    EXPECT_EQ(sql("SELECT id FROM agent_sessions").size(), 1u);
    r = row("s");
    EXPECT_EQ(r["created_at"], created);
    EXPECT_GT(r["uploaded_at"].get<std::int64_t>(), 1);
    EXPECT_EQ(r["synced_to_server"], 0);
    EXPECT_EQ(r["processing_status"], "pending");
    EXPECT_EQ(r["core_metrics_status"], "pending");
    // New content: an earlier upload failure no longer holds it back.
    EXPECT_TRUE(r["sync_failed_reason"].is_null());
    EXPECT_EQ(r["ai_model_summary"], "kept");
    EXPECT_EQ(r["session_end_time"], 1735725600000 + 3600000);
    EXPECT_EQ(r["duration_ms"], 3600000);
    EXPECT_EQ(r["file_size"], static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_TRUE(logged("claude-code", "DEBUG Session s already exists, updating instead"));
    EXPECT_TRUE(logged("claude-code", "DEBUG ↻ Session s updated in database"));
}

TEST_F(Recording, RereadThatFindsLessKeepsWhatWasKnown) {
    fs::path repo = home.path() / "repo";
    std::string head = git_repo(repo, "main");
    auto p = file("k.jsonl", {line("2025-01-01T10:00:00Z", "\"cwd\":\"" + repo.string() + "\""),
                              line("2025-01-01T10:10:00Z")});
    ASSERT_TRUE(record("claude-code", "k", p).ok());
    fs::remove(p);
    ASSERT_TRUE(record("claude-code", "k", p).ok());
    auto r = row("k");
    EXPECT_EQ(r["session_start_time"], 1735725600000);
    EXPECT_EQ(r["session_end_time"], 1735725600000 + 600000);
    EXPECT_EQ(r["duration_ms"], 600000);
    EXPECT_EQ(r["cwd"], repo.string());
    EXPECT_EQ(r["git_branch"], "main");
    EXPECT_EQ(r["first_commit_hash"], head);
    EXPECT_EQ(r["latest_commit_hash"], head);
    EXPECT_EQ(emitter->ids("session-completed").size(), 1u);
}

TEST_F(Recording, CwdAndFirstCommitStickWhileTimesBranchAndLatestFollow) {
    fs::path repo = home.path() / "repo";
    std::string first = git_repo(repo, "main");
    auto p = file("g.jsonl", {line("2025-01-01T10:00:00Z", "\"cwd\":\"" + repo.string() + "\"")});
    ASSERT_TRUE(record("claude-code", "g", p).ok());
    std::string cmd = "cd '" + repo.string() + "' && git checkout -q -b feature && git -c user.name=t -c "
                      "user.email=t@e commit -q --allow-empty -m two && git rev-parse HEAD > .head";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string second = read_file(repo / ".head").substr(0, 40);
    // An earlier first line now: the times are what the file holds now.
    p = file("g.jsonl", {line("2025-01-01T09:00:00Z", "\"cwd\":\"" + repo.string() + "\""), line("2025-01-01T12:00:00Z")});
    ASSERT_TRUE(record("claude-code", "g", p).ok());
    auto r = row("g");
    EXPECT_EQ(r["session_start_time"], 1735725600000 - 3600000);
    EXPECT_EQ(r["session_end_time"], 1735725600000 + 2 * 3600000);
    EXPECT_EQ(r["duration_ms"], 3 * 3600000);
    EXPECT_EQ(r["git_branch"], "feature");
    EXPECT_EQ(r["first_commit_hash"], first);
    EXPECT_EQ(r["latest_commit_hash"], second);
}

// A session file truncated and written again, or replaced by a rename,
// takes its start, end and duration from what it holds now.
TEST_F(Recording, ARewrittenFileTakesItsTimesFromItsCurrentContent) {
    struct Case {
        const char* provider;
        bool by_rename;
    } cases[] = {{"claude-code", false}, {"claude-code", true}, {"codex", false}, {"codex", true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string sid = "rw" + std::to_string(n++);
        SCOPED_TRACE(std::string(c.provider) + (c.by_rename ? " renamed over" : " truncated"));
        auto p = file(sid + ".jsonl", {line("2025-01-01T10:00:00Z"), line("2025-01-01T10:30:00Z"), line("2025-01-01T11:00:00Z")});
        ASSERT_TRUE(record(c.provider, sid, p).ok());
        ASSERT_EQ(row(sid)["duration_ms"], 3600000);

        const std::vector<std::string> now = {line("2025-01-01T11:00:00Z"), line("2025-01-01T11:00:30Z")};
        if (c.by_rename) {
            auto fresh = file(sid + ".jsonl.tmp", now);
            fs::rename(fresh, p);
        } else {
            p = file(sid + ".jsonl", now);
        }
        ASSERT_TRUE(record(c.provider, sid, p).ok());
        auto r = row(sid);
        EXPECT_EQ(r["session_start_time"], (kTen + 3600) * 1000);
        EXPECT_EQ(r["session_end_time"], (kTen + 3630) * 1000);
        EXPECT_EQ(r["duration_ms"], 30000);

        // A read that finds no time leaves the times as they are.
        ASSERT_TRUE(record(c.provider, sid, home.path() / "gone.jsonl").ok());
        EXPECT_EQ(row(sid)["duration_ms"], 30000);
    }
}

TEST_F(Recording, StoreEventsFollowTheEndTime) {
    // Not there yet: recorded without its times.
    ASSERT_TRUE(record("claude-code", "ev", home.path() / "sessions" / "ev.jsonl").ok());
    EXPECT_EQ(emitter->ids("session-updated"), std::vector<std::string>{"ev"});
    EXPECT_TRUE(emitter->ids("session-completed").empty());

    auto timed = file("ev.jsonl", {line("2025-01-01T10:00:00Z"), line("2025-01-01T10:01:00Z")});
    ASSERT_TRUE(record("claude-code", "ev", timed).ok());
    EXPECT_EQ(emitter->ids("session-completed"), std::vector<std::string>{"ev"});
    EXPECT_TRUE(logged("database", "INFO ✓ Session ev completed, emitted event for metrics processing"));
    ASSERT_TRUE(record("claude-code", "ev", timed).ok());
    EXPECT_EQ(emitter->ids("session-completed").size(), 1u);
    EXPECT_EQ(emitter->ids("session-updated").size(), 3u);

    ASSERT_TRUE(record("claude-code", "ev2", file("ev2.jsonl", {line("2025-01-01T10:00:00Z"), line("2025-01-01T10:01:00Z")})).ok());
    EXPECT_EQ(emitter->ids("session-completed"), (std::vector<std::string>{"ev", "ev2"}));
    EXPECT_TRUE(logged("database", "INFO ✓ Session ev2 completed on insert, emitted event for metrics processing"));
}

TEST_F(Recording, SessionsAreLinkedToTheProjectOfTheirDirectory) {
    fs::path proj = home.path() / "work" / "app";
    write_file(proj / "package.json", R"({"name":"my-app"})");
    write_file(proj / ".git/config", "[remote \"origin\"]\n\turl = https://user:secret@example.com/o/r.git\n");
    auto a = file("a.jsonl", {line("2025-01-01T10:00:00Z", "\"cwd\":\"" + proj.string() + "\"")});
    ASSERT_TRUE(record("claude-code", "a", a, "-home-work-app").ok());
    auto projects = sql("SELECT * FROM projects");
    ASSERT_EQ(projects.size(), 1u);
    std::string pid = projects[0]["id"];
    EXPECT_EQ(projects[0]["name"], "my-app");
    EXPECT_EQ(projects[0]["type"], "nodejs");
    EXPECT_EQ(projects[0]["cwd"], proj.string());
    EXPECT_EQ(projects[0]["github_repo"], "https://example.com/o/r.git");
    EXPECT_EQ(emitter->ids("project-updated"), std::vector<std::string>{pid});
    EXPECT_EQ(row("a")["project_id"], pid);
    EXPECT_EQ(row("a")["project_name"], "my-app");
    EXPECT_TRUE(logged("claude-code", "DEBUG 📁 Session a linked to project my-app (nodejs)"));

    // A second session in the same directory refreshes the project quietly.
    write_file(proj / "package.json", R"({"name":"renamed"})");
    fs::remove(proj / ".git/config");
    auto b = file("b.jsonl", {line("2025-01-01T10:00:00Z", "\"cwd\":\"" + proj.string() + "\"")});
    ASSERT_TRUE(record("codex", "b", b).ok());
    projects = sql("SELECT * FROM projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["name"], "renamed");
    EXPECT_TRUE(projects[0]["github_repo"].is_null());
    EXPECT_EQ(emitter->ids("project-updated").size(), 1u);
    EXPECT_EQ(row("b")["project_id"], pid);

    // No metadata for a directory that does not exist: the watcher's name stays.
    auto c = file("c.jsonl", {line("2025-01-01T10:00:00Z", R"("cwd":"/no/such/dir")")});
    ASSERT_TRUE(record("claude-code", "c", c, "watcher-name").ok());
    EXPECT_EQ(row("c")["project_name"], "watcher-name");
    EXPECT_TRUE(row("c")["project_id"].is_null());
    EXPECT_TRUE(logged("claude-code", "DEBUG ⚠ Could not extract project metadata from /no/such/dir: Directory does not "
                                      "exist: /no/such/dir"));
}

TEST_F(Recording, OtherInsertFailuresAreReturned) {
    native("CREATE TRIGGER refuse BEFORE INSERT ON agent_sessions BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    auto p = file("x.jsonl", {line("2025-01-01T10:00:00Z")});
    auto s = record("claude-code", "x", p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "refused by test");
    EXPECT_TRUE(emitter->events().empty());
}

TEST_F(Recording, ReadsOnlyTheEndsOfAHugeFile) {
    // A terabyte-long sparse file: reading it whole would not finish within
    // the test's time limit, reading its two ends is instant.
    fs::path p = home.path() / "huge.jsonl";
    std::string head = line("2025-01-01T10:00:00Z", R"("cwd":"/w/huge")") + "\n";
    std::string tail = "\n" + line("2025-01-02T10:00:00Z") + "\n";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = off_t(1) << 40;
    bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
              ::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) ==
                  static_cast<ssize_t>(tail.size());
    ::close(fd);
    if (!ok) GTEST_SKIP() << "no sparse files here";
    auto facts = read_session_file_facts("claude-code", p);
    EXPECT_EQ(facts.cwd, "/w/huge");
    ASSERT_TRUE(facts.start && facts.end);
    EXPECT_EQ(facts.end->millis() - facts.start->millis(), 86400000);
}

TEST_F(Recording, HistoryTakesTheCommitsOfTheSessionsTimesAndLiveTakesHead) {
    for (bool reflog : {true, false}) {
        SCOPED_TRACE(reflog ? "with a reflog" : "without a reflog");
        const std::string tag = reflog ? "r" : "n";
        TimedRepo repo(home.path() / ("repo-" + tag));
        std::string a = repo.commit(kTen, "x.txt", "a\n");
        std::string b = repo.commit(kTen + 3600, "x.txt", "b\n");
        std::string c = repo.commit(kTen + 7200, "x.txt", "c\n");
        write_file(repo.dir / "x.txt", "today's edit\n");
        if (!reflog) repo.drop_reflog();
        std::string cwd = "\"cwd\":\"" + repo.dir.string() + "\"";

        auto between = file("h" + tag + ".jsonl", {line("2025-01-01T10:30:00Z", cwd), line("2025-01-01T11:30:00Z")});
        auto early = file("e" + tag + ".jsonl", {line("2025-01-01T09:00:00Z", cwd), line("2025-01-01T09:30:00Z")});
        auto spanning = file("s" + tag + ".jsonl", {line("2025-01-01T09:00:00Z", cwd), line("2025-01-01T10:10:00Z")});
        import({{"h" + tag, between}, {"e" + tag, early}, {"s" + tag, spanning}});
        auto h = row("h" + tag);
        EXPECT_EQ(h["first_commit_hash"], a);
        EXPECT_EQ(h["latest_commit_hash"], b);
        EXPECT_EQ(h["git_branch"], "main");
        EXPECT_EQ(h["recorded_from_history"], 1);
        auto e = row("e" + tag);
        EXPECT_TRUE(e["first_commit_hash"].is_null());
        EXPECT_TRUE(e["latest_commit_hash"].is_null());
        auto sp = row("s" + tag);
        EXPECT_TRUE(sp["first_commit_hash"].is_null());
        EXPECT_EQ(sp["latest_commit_hash"], a);

        // The same lines seen live are stamped with HEAD, as before.
        auto live = file("l" + tag + ".jsonl", {line("2025-01-01T10:30:00Z", cwd), line("2025-01-01T11:30:00Z")});
        ASSERT_TRUE(record("claude-code", "l" + tag, live).ok());
        auto l = row("l" + tag);
        EXPECT_EQ(l["first_commit_hash"], c);
        EXPECT_EQ(l["latest_commit_hash"], c);
        EXPECT_EQ(l["recorded_from_history"], 0);
    }
}

TEST_F(Recording, HistoryRestampsItsOwnRowsAndALiveSightingMakesARowLive) {
    TimedRepo repo(home.path() / "repo");
    std::string a = repo.commit(kTen, "x.txt", "a\n");
    std::string b = repo.commit(kTen + 3600, "x.txt", "b\n");
    std::string c = repo.commit(kTen + 7200, "x.txt", "c\n");
    auto p = file("h.jsonl", {line("2025-01-01T10:30:00Z", "\"cwd\":\"" + repo.dir.string() + "\""),
                              line("2025-01-01T11:30:00Z")});
    import({{"h", p}});
    // As an import before history was read left it: HEAD on both ends.
    sql("UPDATE agent_sessions SET first_commit_hash = ?, latest_commit_hash = ? WHERE session_id = 'h'", {c, c});
    import({{"h", p}});
    EXPECT_EQ(row("h")["first_commit_hash"], a);
    EXPECT_EQ(row("h")["latest_commit_hash"], b);

    // Resumed live: the start stays, the end is HEAD's and the row is live.
    ASSERT_TRUE(record("claude-code", "h", p).ok());
    EXPECT_EQ(row("h")["first_commit_hash"], a);
    EXPECT_EQ(row("h")["latest_commit_hash"], c);
    EXPECT_EQ(row("h")["recorded_from_history"], 0);
    // A later scan leaves a live row live and its first commit as it is.
    import({{"h", p}});
    EXPECT_EQ(row("h")["first_commit_hash"], a);
    EXPECT_EQ(row("h")["latest_commit_hash"], b);
    EXPECT_EQ(row("h")["recorded_from_history"], 0);
}

TEST_F(Recording, HistoryMovesAProjectsLastActivityToItsNewestSessionEnd) {
    fs::path proj = home.path() / "work" / "app";
    fs::create_directories(proj);
    fs::path other = home.path() / "work" / "other";
    fs::create_directories(other);
    auto in = [](const fs::path& d) { return "\"cwd\":\"" + d.string() + "\""; };
    auto older = file("o.jsonl", {line("2025-01-01T10:00:00Z", in(proj)), line("2025-01-01T11:00:00Z")});
    auto newer = file("n.jsonl", {line("2025-01-02T10:00:00Z", in(proj)), line("2025-01-02T11:00:00Z")});
    const std::int64_t newer_end = (kTen + 86400 + 3600) * 1000;
    // Newest first: an older session read later does not move it back.
    import({{"n", newer}, {"o", older}});
    auto pr = one("SELECT created_at, updated_at FROM projects WHERE cwd = ?", {proj.string()});
    EXPECT_EQ(pr["updated_at"], newer_end);

    // Live recording keeps its rule: the clock when the project is new, and
    // an unchanged project is not touched.
    const std::int64_t before = store.now_millis();
    auto live = file("l.jsonl", {line("2025-01-03T10:00:00Z", in(other))});
    ASSERT_TRUE(record("claude-code", "l", live).ok());
    EXPECT_GE(one("SELECT updated_at FROM projects WHERE cwd = ?", {other.string()})["updated_at"].get<std::int64_t>(),
              before);
    auto live2 = file("l2.jsonl", {line("2025-01-04T10:00:00Z", in(proj))});
    ASSERT_TRUE(record("claude-code", "l2", live2).ok());
    EXPECT_EQ(one("SELECT updated_at FROM projects WHERE cwd = ?", {proj.string()})["updated_at"], newer_end);
    // A later import counts every session the project has, the live one too.
    import({{"o", older}});
    EXPECT_EQ(one("SELECT updated_at FROM projects WHERE cwd = ?", {proj.string()})["updated_at"],
              (kTen + 3 * 86400) * 1000);
}

// What the Projects page shows as a project's last activity: its newest
// session's time, through every road a session takes and a deletion.
TEST_F(Recording, AProjectsLastActivityIsItsNewestSessionWhicheverRoadRecordedIt) {
    fs::path proj = home.path() / "work" / "app";
    fs::create_directories(proj);
    const std::string cwd = "\"cwd\":\"" + proj.string() + "\"";
    auto shown = [&] {
        auto all = database::get_all_projects(store);
        EXPECT_TRUE(all) << all.error();
        EXPECT_EQ(all ? all->size() : 0u, 1u);
        return all && !all->empty() ? all->front().updated_at : -1;
    };
    auto at = [](std::int64_t secs_after_ten) { return (kTen + secs_after_ten) * 1000; };
    const auto older = file("o.jsonl", {line("2025-01-01T10:00:00Z", cwd), line("2025-01-01T11:00:00Z")});
    import({{"o", older}});
    EXPECT_EQ(shown(), at(3600)) << "imported";

    // Written live a day later: the watcher's road.
    auto live = file("l.jsonl", {line("2025-01-02T10:00:00Z", cwd), line("2025-01-02T10:30:00Z")});
    ASSERT_TRUE(record("claude-code", "l", live).ok());
    EXPECT_EQ(shown(), at(86400 + 1800)) << "recorded live";
    live = file("l.jsonl", {line("2025-01-02T10:00:00Z", cwd), line("2025-01-02T10:30:00Z"), line("2025-01-02T12:00:00Z")});
    ASSERT_TRUE(record("claude-code", "l", live).ok());
    EXPECT_EQ(shown(), at(86400 + 7200)) << "written to again";

    // A running session without an end counts by its start.
    auto running = file("r.jsonl", {line("2025-01-03T09:00:00Z", cwd)});
    ASSERT_TRUE(record("claude-code", "r", running).ok());
    sql("UPDATE agent_sessions SET session_end_time = NULL WHERE session_id = 'r'");
    EXPECT_EQ(shown(), at(2 * 86400 - 3600)) << "running";

    sql("DELETE FROM agent_sessions WHERE session_id IN ('l', 'r')");
    EXPECT_EQ(shown(), at(3600)) << "the newer sessions deleted";
    sql("UPDATE agent_sessions SET session_end_time = 'soon' WHERE session_id = 'o'");
    EXPECT_EQ(shown(), at(0)) << "an end that is no time";
}

// A file of the size and modification time its row was recorded with is
// left alone, live or from history: no write, so the row keeps its derived
// state and upload mark, and no event, so nothing is computed or sent again.
TEST_F(Recording, AnUnchangedFileLeavesItsRowAloneAndAnnouncesNothing) {
    auto ago = [](const fs::path& p, int minutes) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    };
    auto p = file("u.jsonl", {line("2025-01-01T10:00:00Z"), line("2025-01-01T10:05:00Z")});
    auto other = file("v.jsonl", {line("2025-01-01T12:00:00Z")});
    ago(p, 60);
    ago(other, 60);
    import({{"u", p}, {"v", other}});
    auto settled = [&] {
        sql("UPDATE agent_sessions SET synced_to_server = 1, core_metrics_status = 'completed', "
            "processing_status = 'completed', uploaded_at = 7");
        emitter->clear();
    };
    auto left_alone = [&](const std::string& sid) {
        auto r = row(sid);
        return r["synced_to_server"] == 1 && r["core_metrics_status"] == "completed" && r["uploaded_at"] == 7;
    };
    settled();

    struct Step {
        const char* what;
        std::function<void()> change;  // what happens to u.jsonl first
        bool live;
        bool recorded;
    } steps[] = {
        {"unchanged, seen live", [] {}, true, false},
        {"unchanged, from history", [] {}, false, false},
        {"the same bytes with another modification time", [&] { ago(p, 50); }, true, true},
        {"appended",
         [&] {
             std::ofstream(p, std::ios::app) << line("2025-01-01T10:09:00Z") << "\n";
             ago(p, 40);
         },
         false, true},
        // A write in the same clock tick would keep the time: too recent to trust.
        {"written just now", [&] { fs::last_write_time(p, fs::file_time_type::clock::now()); }, false, true},
        {"written just now, and unchanged", [] {}, false, true},
        {"a row without a modification time",
         [&] {
             ago(p, 30);
             sql("UPDATE agent_sessions SET file_mtime_ns = NULL WHERE session_id = 'u'");
         },
         true, true},
        {"unchanged after that", [] {}, false, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        if (st.live) {
            // Twice in one batch, as a watcher may publish one write twice.
            std::vector<ObservedSession> batch(2, {"claude-code", "n", "u", p, fs::file_size(p), std::nullopt});
            for (const auto& s : record_sessions(store, batch, providers::db_helpers::read_session_file_facts)) EXPECT_TRUE(s.ok()) << s.error();
        } else {
            import({{"u", p}, {"v", other}});
        }
        EXPECT_EQ(left_alone("u"), !st.recorded);
        EXPECT_TRUE(left_alone("v"));
        EXPECT_EQ(emitter->ids("session-updated"), st.recorded ? std::vector<std::string>{"u"} : std::vector<std::string>{});
        EXPECT_TRUE(emitter->ids("session-completed").empty());
        settled();
    }
    EXPECT_EQ(row("u")["session_end_time"], 1735725600000 + 9 * 60000);
    EXPECT_EQ(row("u")["file_size"], static_cast<std::int64_t>(fs::file_size(p)));
}

// A session's file moved to another folder of its tool (its project folder
// renamed, or the file moved to another project) takes its row along, live
// or from history, its size and time unchanged as a rename leaves them: one
// row, at the new path, with the new name and project. A copy left behind
// where the row says keeps the row where it is, and a row whose file is
// gone stays.
TEST_F(Recording, ARowFollowsItsFileToAnotherFolder) {
    const char* providers[] = {"claude-code", "codex", "github-copilot", "gemini-code", "opencode"};
    int n = 0;
    for (const char* provider : providers)
        for (bool live : {true, false}) {
            const std::string sid = "moved" + std::to_string(n++);
            SCOPED_TRACE(std::string(provider) + (live ? " live" : " from history"));
            auto record_as = [&](const fs::path& p, const std::string& project) {
                ObservedSession s{provider, project, sid, p, fs::file_size(p), std::nullopt, !live};
                for (const auto& r : record_sessions(store, {s}, providers::db_helpers::read_session_file_facts))
                    EXPECT_TRUE(r.ok()) << r.error();
            };
            const fs::path root = home.path() / provider / sid;
            const fs::path old_file = root / "old-project" / (sid + ".jsonl");
            write_file(old_file, line("2025-01-01T10:00:00Z", R"("cwd":"/w/a")") + "\n" + line("2025-01-01T10:05:00Z") + "\n");
            fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::minutes(60));
            record_as(old_file, "old-project");
            ASSERT_EQ(row(sid)["file_path"], old_file.string());

            fs::rename(root / "old-project", root / "new-project");
            const fs::path new_file = root / "new-project" / (sid + ".jsonl");
            emitter->clear();
            record_as(new_file, "new-project");
            EXPECT_EQ(sql("SELECT 1 FROM agent_sessions WHERE session_id = ?", {sid}).size(), 1u);
            EXPECT_EQ(row(sid)["file_path"], new_file.string());
            EXPECT_EQ(row(sid)["file_name"], sid + ".jsonl");
            EXPECT_EQ(row(sid)["project_name"], "new-project");
            EXPECT_EQ(row(sid)["session_end_time"], kTen * 1000 + 5 * 60000);
            EXPECT_EQ(emitter->ids("session-updated"), std::vector<std::string>{sid});

            // Now unchanged where it is.
            emitter->clear();
            record_as(new_file, "new-project");
            EXPECT_TRUE(emitter->ids("session-updated").empty());

            // A copy elsewhere while the file is still where the row says.
            const fs::path copy = root / "copy-project" / (sid + ".jsonl");
            fs::create_directories(copy.parent_path());
            fs::copy_file(new_file, copy);
            record_as(copy, "copy-project");
            EXPECT_EQ(row(sid)["file_path"], new_file.string());
            EXPECT_EQ(row(sid)["project_name"], "new-project");

            // Gone for good: the row stays.
            fs::remove_all(root);
            EXPECT_EQ(row(sid)["file_path"], new_file.string());
        }
}

// One session in two files: a project folder copied with the old one kept
// and the session continued in the copy, or continued in the original with
// a backup beside it. Its one row is recorded from the file written last,
// path, size, end and all, whichever file is seen first and however the
// files come (one by one as a watcher sees them, together in one import,
// into a store that knows the session or not).
TEST_F(Recording, OneSessionInTwoFilesIsRecordedFromTheFileWrittenLast) {
    const char* providers[] = {"claude-code", "codex", "github-copilot", "gemini-code", "opencode"};
    enum class Road { OneByOne, OneByOneNewestFirst, TogetherKnown, TogetherNew, TogetherNewNewestFirst };
    struct Way {
        const char* what;
        Road road;
        bool from_history;
    };
    const Way ways[] = {
        {"live, one by one", Road::OneByOne, false},
        {"live, the newer first", Road::OneByOneNewestFirst, false},
        {"import, a known session", Road::TogetherKnown, true},
        {"import into a new store", Road::TogetherNew, true},
        {"import into a new store, the newer first", Road::TogetherNewNewestFirst, true},
    };
    int n = 0;
    for (const char* provider : providers)
        for (const Way& way : ways)
            for (bool continued_in_copy : {true, false}) {
                const std::string sid = "twice" + std::to_string(n++);
                SCOPED_TRACE(std::string(provider) + ", " + way.what +
                             (continued_in_copy ? ", continued in the copy" : ", continued beside a backup"));
                auto observed = [&](const fs::path& p) {
                    return ObservedSession{provider, p.parent_path().filename().string(), sid, p, fs::file_size(p),
                                           std::nullopt, way.from_history};
                };
                auto record_all = [&](const std::vector<fs::path>& files) {
                    std::vector<ObservedSession> batch;
                    for (const auto& p : files) batch.push_back(observed(p));
                    for (const auto& r : record_sessions(store, batch, providers::db_helpers::read_session_file_facts))
                        EXPECT_TRUE(r.ok()) << r.error();
                };
                const fs::path root = home.path() / provider / sid;
                const fs::path original = root / "project" / (sid + ".jsonl");
                const fs::path other = root / "project-copy" / (sid + ".jsonl");
                write_file(original, line("2025-01-01T10:00:00Z", R"("cwd":"/w/a")") + "\n" +
                                         line("2025-01-01T10:05:00Z") + "\n");
                fs::last_write_time(original, fs::file_time_type::clock::now() - std::chrono::minutes(60));
                const bool known = way.road != Road::TogetherNew && way.road != Road::TogetherNewNewestFirst;
                if (known) record_all({original});
                fs::create_directories(other.parent_path());
                fs::copy_file(original, other);
                fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::minutes(50));
                // The session goes on in one of them, written last.
                const fs::path written = continued_in_copy ? other : original;
                const fs::path left = continued_in_copy ? original : other;
                std::ofstream(written, std::ios::app) << line("2025-01-01T10:20:00Z") << "\n";
                fs::last_write_time(written, fs::file_time_type::clock::now() - std::chrono::minutes(40));

                switch (way.road) {
                    case Road::OneByOne:
                        record_all({left});
                        record_all({written});
                        record_all({left});
                        break;
                    case Road::OneByOneNewestFirst:
                        record_all({written});
                        record_all({left});
                        break;
                    case Road::TogetherKnown:
                    case Road::TogetherNew: record_all({left, written}); break;
                    case Road::TogetherNewNewestFirst: record_all({written, left}); break;
                }
                EXPECT_EQ(sql("SELECT 1 FROM agent_sessions WHERE session_id = ?", {sid}).size(), 1u);
                EXPECT_EQ(row(sid)["file_path"], written.string());
                EXPECT_EQ(row(sid)["file_size"], static_cast<std::int64_t>(fs::file_size(written)));
                EXPECT_EQ(row(sid)["session_end_time"], kTen * 1000 + 20 * 60000);
                EXPECT_EQ(row(sid)["project_name"], written.parent_path().filename().string());
            }
}

// Unchanged files are found by one look-up per chunk, the ids written as
// JSON; ids that need escaping or are not UTF-8 (looked up one by one)
// must be found all the same, and a changed file among them still noticed.
TEST_F(Recording, UnchangedFilesAreFoundWhateverTheirIds) {
    const std::vector<std::vector<std::string>> id_sets = {
        {"plain", "quote \" back \\ slash", "tab\tand\nline"},
        {"plain", "not utf-8 \xff", "emoji 💾"},
    };
    int n = 0;
    for (const auto& ids : id_sets) {
        SCOPED_TRACE(ids[1]);
        std::vector<std::pair<std::string, fs::path>> batch;
        for (const auto& id : ids) {
            auto p = file("f" + std::to_string(n++) + ".jsonl", {line("2025-01-01T10:00:00Z")});
            fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(60));
            batch.emplace_back(id, p);
        }
        import(batch);
        EXPECT_EQ(emitter->ids("session-updated").size(), ids.size());
        emitter->clear();
        import(batch);
        EXPECT_TRUE(emitter->ids("session-updated").empty());
        std::ofstream(batch[1].second, std::ios::app) << line("2025-01-01T10:09:00Z") << "\n";
        fs::last_write_time(batch[1].second, fs::file_time_type::clock::now() - std::chrono::minutes(30));
        import(batch);
        EXPECT_EQ(emitter->ids("session-updated"), std::vector<std::string>{ids[1]});
        emitter->clear();
    }
}

// Facts handed over with a session (the history scan read them with the
// file's ends) are recorded as they are, without reading the file again,
// while the file still has the size and modification time they were read at.
TEST_F(Recording, HandedFactsAreTakenWhileTheFileIsAsTheyWereRead) {
    auto p = file("h.jsonl", {line("2025-01-01T10:00:00Z", R"("cwd":"/w/file")"), line("2025-01-01T10:05:00Z")});
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(60));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::uint64_t size = fs::file_size(p);

    providers::db_helpers::HandedFacts handed;
    handed.facts.has_lines = true;
    handed.facts.cwd = "/w/handed";
    handed.facts.start = database::UtcTime{kTen + 60, 0};
    handed.facts.end = database::UtcTime{kTen + 120, 0};
    handed.size = size;
    handed.mtime_ns = mtime;
    struct Case {
        const char* sid;
        std::int64_t mtime_ns;
        std::uint64_t size;
        bool taken;
    } cases[] = {
        {"as read", mtime, size, true},
        {"modified since", mtime - 1, size, false},
        {"another size", mtime, size + 1, false},
    };
    std::vector<ObservedSession> batch;
    for (const auto& c : cases) {
        ObservedSession o{"claude-code", "scan-name", c.sid, p, size, std::nullopt, true};
        o.facts = handed;
        o.facts->mtime_ns = c.mtime_ns;
        o.facts->size = c.size;
        batch.push_back(std::move(o));
    }
    for (const auto& s : record_sessions(store, batch, read_session_file_facts)) EXPECT_TRUE(s.ok()) << s.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        auto r = row(c.sid);
        EXPECT_EQ(r["cwd"], c.taken ? "/w/handed" : "/w/file");
        EXPECT_EQ(r["session_start_time"], (kTen + (c.taken ? 60 : 0)) * 1000);
        EXPECT_EQ(r["session_end_time"], (kTen + (c.taken ? 120 : 300)) * 1000);
        EXPECT_EQ(r["file_mtime_ns"], mtime);
    }

    // A file written just now is not trusted to stay as it was read.
    const fs::path copy = p.parent_path() / "fresh.jsonl";
    fs::copy_file(p, copy);
    p = copy;
    std::ofstream(p, std::ios::app) << line("2025-01-01T10:09:00Z") << "\n";
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ObservedSession o{"claude-code", "scan-name", "fresh", p, fs::file_size(p), std::nullopt, true};
    o.facts = handed;
    o.facts->size = fs::file_size(p);
    o.facts->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    for (const auto& s : record_sessions(store, {o}, read_session_file_facts)) EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(row("fresh")["cwd"], "/w/file");
    EXPECT_EQ(row("fresh")["session_end_time"], (kTen + 540) * 1000);
}

// Rows are stamped with the store's clock, never the system's: the app's
// one clock reaches every stamp.
TEST(StoreClock, SessionAndProjectRowsAreStampedWithTheStoresClock) {
    using namespace std::chrono_literals;
    TempHome home;
    auto clock = std::make_shared<ManualClock>(Clock::SysTime{} + 1'700'000'000'000ms);
    auto store = std::make_shared<database::Store>(clock);
    ASSERT_TRUE(database::init_database(*store).ok());
    const fs::path dir = home.path() / "work" / "clocked";
    fs::create_directories(dir);
    const fs::path p = home.path() / "sessions" / "c.jsonl";
    const std::string first = line("2025-01-01T10:00:00Z", R"("cwd":")" + dir.string() + "\"") + "\n";
    write_file(p, first);
    auto record = [&] {
        return insert_session_immediately(*store, "claude-code", "p", "c1", p, fs::file_size(p), std::nullopt,
                                          read_session_file_facts);
    };
    auto one = [&](const std::string& sql) {
        auto rows = database::execute_sql_query(*store, sql, {});
        EXPECT_TRUE(rows.ok() && rows->size() == 1u) << sql;
        return rows && !rows->empty() ? ojson((*rows)[0]) : ojson();
    };
    ASSERT_TRUE(record().ok());
    auto r = one("SELECT created_at, uploaded_at FROM agent_sessions WHERE session_id = 'c1'");
    EXPECT_EQ(r["created_at"], 1'700'000'000'000);
    EXPECT_EQ(r["uploaded_at"], 1'700'000'000'000);
    EXPECT_EQ(one("SELECT created_at FROM projects")["created_at"], 1'700'000'000'000);

    clock->advance(5s);
    write_file(p, first + line("2025-01-01T10:05:00Z") + "\n");
    ASSERT_TRUE(record().ok());
    r = one("SELECT created_at, uploaded_at FROM agent_sessions WHERE session_id = 'c1'");
    EXPECT_EQ(r["created_at"], 1'700'000'000'000);
    EXPECT_EQ(r["uploaded_at"], 1'700'000'005'000);
}
