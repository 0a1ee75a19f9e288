// The queue commands on the database, history admission and its
// validators, the history sync command and the activity log.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/dispatcher.hpp"
#include "commands/history_commands.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/queue_manager.hpp"
#include "upload_queue/validation.hpp"
#include "manual_clock.hpp"
#include "upload_test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::upload_queue;

namespace {

// Fixture for the queue commands. The queue works on the same store that the base class seeds, so
// rows written with sql() are visible to the commands, and their effects can be read back with
// plain queries. Tests that go through the dispatcher build an AppState on the same store, but
// that state has an upload_queue of its own, so items waiting there do not appear in this member.
class QueueManager : public UploadStoreTest {
protected:
    UploadQueue queue{shared_store};
    // Builds what a scan would hand over for a file. Content and cwd are not set, so admission has
    // to read the file itself and falls back to the folder name; tests that need either one set it
    // afterwards.
    providers::session_scanner::SessionInfo scanned(const std::string& sid, const fs::path& file) {
        providers::session_scanner::SessionInfo s;
        s.provider = "claude-code";
        s.project_name = "folder";
        s.session_id = sid;
        s.file_path = file;
        s.file_name = file.filename().string();
        return s;
    }
};

}  // namespace

TEST_F(QueueManager, RetryRemoveAndClearWorkOnRowsAndTheirMetrics) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("ok", "{}");
    session("bad", "{}");
    session("bad2", "{}");
    // The pattern matches bad and bad2. A failure reason on an unsynced row is what moves it from
    // the pending list to the failed one; ok stays pending.
    sql("UPDATE agent_sessions SET sync_failed_reason = 'boom' WHERE session_id LIKE 'bad%'");
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES "
        "('m1', 'ok', 'claude-code', 1, 1), ('m2', 'bad', 'claude-code', 1, 1), ('m3', 'bad2', 'claude-code', 1, 1)");

    auto items = queue_manager::get_all_items(queue);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->pending.size(), 1u);
    ASSERT_EQ(items->failed.size(), 2u);
    // No count was seeded: a failed row read from the database is shown with 3 retries.
    EXPECT_EQ(items->failed[0].retry_count, 3u);
    EXPECT_EQ(items->failed[0].last_error, "boom");
    auto j = to_json(*items);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["pending"][0].items()) keys.push_back(k);
    // The order is checked along with the names, which works because ojson keeps insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "project_name", "file_path", "file_name", "queued_at",
                                              "retry_count", "next_retry_at", "last_error", "file_hash", "file_size",
                                              "session_id", "content", "cwd", "session_start_time", "max_attempts"}));
    // The commands take the row id, here "row-" and the session id, not the session id itself.
    EXPECT_EQ(j["pending"][0]["id"], "row-ok");
    // A missing hash is present as null, so a reader can rely on the key being there.
    EXPECT_TRUE(j["pending"][0]["file_hash"].is_null());

    // The row exists but has no failure reason. A retry is refused for it with the same text that
    // covers an unknown id.
    EXPECT_EQ(queue_manager::retry_item(queue, "row-ok").error(), "Item not found or not in failed state");
    ASSERT_TRUE(queue_manager::retry_item(queue, "row-bad"));
    // Clearing the reason is what puts the row back among the pending ones.
    EXPECT_TRUE(row("bad")["sync_failed_reason"].is_null());
    EXPECT_TRUE(logged("database", "INFO ✓ Retrying session row-bad"));

    EXPECT_EQ(queue_manager::remove_item(queue, "nope").error(), "Item not found in database");
    ASSERT_TRUE(queue_manager::remove_item(queue, "row-ok"));
    EXPECT_TRUE(logged("database", "INFO ✓ Took session row-ok out of the upload queue; it stays in the database"));
    // The order counts: bad was retried above and no longer has a reason, so this finds bad2
    // alone. Both removal and clearing set synced_to_server to 2, which takes a row out of the
    // queue without marking it as uploaded with 1. That is why ok and bad2 show 2 below while bad
    // stays at 0.
    ASSERT_TRUE(queue_manager::clear_failed(queue));
    EXPECT_TRUE(logged("database", "INFO ✓ Took all failed sessions out of the upload queue; they stay in the database"));
    // Both leave the queue, not the database: every row and its metrics stay;
    // bad was retried and is the one left queued.
    EXPECT_EQ(sql("SELECT session_id, synced_to_server, sync_failed_reason FROM agent_sessions ORDER BY session_id"),
              ojson::parse(R"([{"session_id":"bad","sync_failed_reason":null,"synced_to_server":0},
                               {"session_id":"bad2","sync_failed_reason":null,"synced_to_server":2},
                               {"session_id":"ok","sync_failed_reason":null,"synced_to_server":2}])"));
    EXPECT_EQ(sql("SELECT id FROM session_metrics ORDER BY id"), ojson::parse(R"([{"id":"m1"},{"id":"m2"},{"id":"m3"}])"));
    items = queue_manager::get_all_items(queue);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->pending.size(), 1u);
    EXPECT_EQ(items->pending[0].id, "row-bad");
    EXPECT_TRUE(items->failed.empty());
    // With no failed row left this still succeeds and logs the same line, so an empty set is not
    // an error.
    ASSERT_TRUE(queue_manager::retry_failed(queue));
    EXPECT_TRUE(logged("database", "INFO ✓ Retrying all failed sessions"));
}

TEST_F(QueueManager, DatabaseFailuresAreErrorsNotEmptyAnswers) {
    // A default-constructed store has no open database, so each command meets the same failure and
    // puts its own prefix before the store's text.
    UploadQueue closed(std::make_shared<database::Store>());
    EXPECT_FALSE(queue_manager::get_all_items(closed));
    EXPECT_EQ(queue_manager::retry_failed(closed).error(), "Failed to retry failed uploads: Database not initialized");
    EXPECT_EQ(queue_manager::clear_failed(closed).error(), "Failed to clear failed uploads: Database not initialized");
    EXPECT_EQ(queue_manager::retry_item(closed, "x").error(), "Failed to retry item: Database not initialized");
    EXPECT_EQ(queue_manager::remove_item(closed, "x").error(), "Failed to remove item: Database not initialized");
    // The status is a plain set of counts with no room for an error, so here a closed store does
    // show as zeros.
    auto s = queue_manager::get_status(closed);
    EXPECT_EQ(s.pending + s.failed + s.processing, 0u);
}

TEST_F(QueueManager, TimestampValidation) {
    struct Case {
        std::string text;
        bool valid;
        std::string reason;
    };
    // One object with a timestamp key is enough, and its value does not matter: null counts. An
    // array or a bare string that contains the word is valid JSON but not an entry, so that text
    // gives 3 valid lines and no field. Blank lines are not counted, which is why x, y, a gap and
    // z make 3 errors. Five bad lines at the start do not end the search.
    const std::vector<Case> cases = {
        {"", false, "File is empty or contains only whitespace"},
        {" \n\t\r\n", false, "File is empty or contains only whitespace"},
        {"{\"a\":1}\r\n{\"timestamp\":2}\r\nnot json", true, ""},
        {"{\"timestamp\":null}", true, ""},
        {"[\"timestamp\"]\n\"timestamp\"\n{\"a\":1}", false,
         "No timestamp field found in any of 3 lines (3 valid JSON entries)"},
        {"x\ny\n\nz", false, "No valid JSON lines found (3 parse errors)"},
        {"a\nb\nc\nd\ne\n{\"timestamp\":1}", true, ""},
    };
    for (const auto& c : cases) {
        auto r = validation::validate_jsonl_timestamps(c.text);
        EXPECT_EQ(r.valid, c.valid) << c.text;
        EXPECT_EQ(r.reason, c.reason) << c.text;
    }
    auto lines = log_messages("upload-queue");
    // The text with a to e has five bad lines. The third is logged and the fourth is not, so a
    // broken file cannot fill the log, while the count in the reason still covers all errors.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN   Line 4 failed to parse as JSON: d"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN   Line 3 failed to parse as JSON: c"), 1);
    // The preview stops before a character the 100th byte would split.
    (void)validation::validate_jsonl_timestamps(std::string(99, 'x') + "\xc3\xa9tail");
    // The two-byte character takes bytes 100 and 101. A cut at 100 would keep half of it, so the
    // preview falls back to 99.
    EXPECT_TRUE(logged("upload-queue", "WARN   Line 1 failed to parse as JSON: " + std::string(99, 'x')));
}

// A line past the bound is not parsed; it counts as a line that does not
// parse, wherever it stands, and the lines after it are still looked at.
TEST_F(QueueManager, TimestampValidationPassesOverLongLines) {
    // The bound is passed in as a small number, so short texts can stand for lines that are too
    // long.
    const std::size_t max = 32;
    // lng is 56 bytes and would be valid if it were parsed, since it has a timestamp. A file with
    // nothing else must therefore come out as invalid.
    const std::string lng = "{\"timestamp\":\"" + std::string(40, 'x') + "\"}", nul(100, '\0');
    const std::string ts = "{\"timestamp\":1}";
    struct Case {
        std::string text;
        bool valid;
        std::string reason;
        // Tells whether the log must name one skipped line for this case. A long line after the
        // one that settles the answer is never reached and gives no warning. Five NULs are within
        // the bound of 32, so they are an ordinary parse error, not a skipped line.
        bool warned;
    } cases[] = {
        {lng + "\n" + ts, true, "", true},
        {"{\"a\":1}\n" + lng + "\n{\"b\":2}", false,
         "No timestamp field found in any of 3 lines (2 valid JSON entries)", true},
        {"{\"a\":1}\n" + lng, false, "No timestamp field found in any of 2 lines (1 valid JSON entries)", true},
        {lng, false, "No valid JSON lines found (1 parse errors)", true},
        {"{\"a\":1}\n" + nul, false, "No timestamp field found in any of 2 lines (1 valid JSON entries)", true},
        {"{\"a\":1}\n" + nul + "\n" + ts + "\n", true, "", true},
        {ts + "\n" + lng, true, "", false},  // not read: the first line settles it
        {std::string(5, '\0') + "\n" + ts, true, "", false},  // a short run is a line that does not parse
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The log keeps the messages of earlier rounds, so each case needs its own name for the
        // search to find its own warning.
        const std::string name = "case-" + std::to_string(i) + ".jsonl";
        auto r = validation::validate_jsonl_timestamps(c.text, name, max);
        EXPECT_EQ(r.valid, c.valid) << i;
        EXPECT_EQ(r.reason, c.reason) << i;
        EXPECT_EQ(logged("upload-queue", "WARN " + lines::skipped_lines_text(name, 1, max)), c.warned) << i;
    }
}

// A day's file with a NUL run a crash left at its end or between entries,
// or a line that is not UTF-8: the other entries are still read.
TEST_F(QueueManager, ActivityLogPassesOverLinesPastTheBound) {
    auto state = std::make_shared<commands::AppState>(events::EventBus(16), shared_store);
    commands::Dispatcher d(state, emitter);
    auto entry = [](const std::string& m) {
        return R"({"timestamp":"t","type":"sync","provider":"codex","message":")" + m + "\"}\n";
    };
    const std::string a = entry("A"), b = entry("B");
    // One byte past the bound is the smallest run that has to be skipped instead of read as a
    // line.
    const std::uint64_t run = lines::kMaxLineBytes + 1;
    const fs::path day = home.korvel() / "logs" / "2024-10-05.jsonl";
    // A file is given by its total size and the pieces written at their offsets; what lies between
    // them is a hole that reads as NUL bytes. In "run between", the first entry ends at a.size(),
    // the run follows it, and the newline written after the run closes that over-long line before
    // the second entry starts. In "run at the end" no newline closes it.
    struct Case {
        const char* what;
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::string>> parts;
    } cases[] = {
        {"run at the end", a.size() + b.size() + run, {{0, a + b}}},
        {"run between", a.size() + run + 1 + b.size(), {{0, a}, {a.size() + run, "\n" + b}}},
        {"run first", run + 1 + a.size() + b.size(), {{run, "\n" + a + b}}},
        {"not UTF-8 between", a.size() + 3 + b.size(), {{0, a + "\xff\xfe\n" + b}}},
    };
    for (const auto& c : cases) {
        // The same day's file is written again in each round, so the entries of one case do not
        // reach the next.
        write_sparse(day, c.size, c.parts);
        auto r = d.run(*commands::Dispatcher::find("get_activity_logs_command"), {{"limit", nullptr}});
        ASSERT_TRUE(r) << c.what;
        std::vector<std::string> got;
        for (auto& e : *r) got.push_back(e["message"]);
        // A was written first and B comes back first, because entries are returned newest first.
        EXPECT_EQ(got, (std::vector<std::string>{"B", "A"})) << c.what;
    }
}

TEST_F(QueueManager, SessionFilesOnlyFromDataRoots) {
    const fs::path claude = home.path() / ".claude" / "projects";
    fs::create_directories(claude);
    write_file(claude / "s.jsonl", "{\"timestamp\":1}\n");
    write_file(home.path() / "outside.jsonl", "{\"timestamp\":1}\n");
    // The name begins with ".claude", so a plain comparison of text prefixes would accept it. The
    // roots have to be matched by whole path components.
    fs::create_directories(home.path() / ".claudex");
    write_file(home.path() / ".claudex" / "s.jsonl", "{}");
    // The link itself lies inside an allowed root and its target does not.
    fs::create_symlink(home.path() / "outside.jsonl", claude / "link.jsonl");

    auto ok = validation::validate_session_file((claude / "s.jsonl").string());
    ASSERT_TRUE(ok) << ok.error();
    // 15 characters of JSON and the newline.
    EXPECT_EQ(ok->size, 16u);
    // The path with '..' is refused although it leads back to an accepted file. For the link, the
    // message names the target, which shows that the check is made on the resolved path.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {(claude / ".." / "projects" / "s.jsonl").string(), "Validation error: Path contains '..' component: "},
        {(claude / "missing.jsonl").string(), "Validation error: Failed to resolve path '"},
        {(home.path() / ".claudex" / "s.jsonl").string(), "Validation error: Path is outside allowed directories: "},
        {(claude / "link.jsonl").string(),
         "Validation error: Path is outside allowed directories: " + (home.path() / "outside.jsonl").string()},
    };
    for (const auto& [path, prefix] : refused) {
        auto r = validation::validate_session_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    }
    // One byte past the limit, as a sparse file.
    const fs::path big = claude / "big.jsonl";
    // The file is created empty and then stretched, which sets its length without writing 100 MiB
    // to disk.
    write_file(big, "");
    fs::resize_file(big, validation::kMaxSessionBytes + 1);
    auto r = validation::validate_session_file(big.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("exceeds maximum allowed size (104857600 bytes)"), std::string::npos);
    // Exactly 104857600 bytes is still accepted, so the limit is inclusive. The file has no JSON
    // at all, so this check covers place and size and leaves timestamps to the other validator.
    fs::resize_file(big, validation::kMaxSessionBytes);
    EXPECT_TRUE(validation::validate_session_file(big.string()));
}

TEST_F(QueueManager, HistoryAdmissionQueuesOnceAndKeepsTheValidatedPath) {
    const fs::path dir = home.path() / ".claude" / "projects";
    fs::create_directories(dir);
    const std::string text = "{\"timestamp\":1}\n";
    write_file(dir / "a.jsonl", text);
    write_file(dir / "empty.jsonl", "\n");
    // Both the link and its target are inside the root, so the session is admitted, and the shown
    // path and the path read can be told apart.
    fs::create_symlink(dir / "a.jsonl", dir / "alias.jsonl");

    auto a = scanned("a", dir / "alias.jsonl");
    ASSERT_TRUE(queue_manager::add_historical_session(queue, a));
    auto items = queue.pending_items();
    ASSERT_EQ(items.size(), 1u);
    // The scan supplied no content, so this hash can only come from reading the file.
    EXPECT_EQ(items[0].file_hash, hashing::calculate_content_hash_sha256(text));
    EXPECT_EQ(items[0].file_path, (dir / "alias.jsonl").string()) << "the scanned path is shown";
    EXPECT_EQ(items[0].resolved_path, fs::canonical(dir / "a.jsonl")) << "the validated path is read";
    EXPECT_EQ(items[0].file_size, text.size());
    // The waiting item does not hold the transcript in memory; it is found again through the
    // resolved path.
    EXPECT_FALSE(items[0].content);
    EXPECT_TRUE(logged("upload-queue", "WARN ⚠ No CWD available for session a - cannot extract project metadata, "
                                       "using Claude folder name"));

    // Already waiting: not queued a second time.
    ASSERT_TRUE(queue_manager::add_historical_session(queue, a));
    // The second call also returns success. A session that is already waiting is a normal case for
    // a repeated sync, not an error.
    EXPECT_EQ(queue.pending_items().size(), 1u);
    // Content already uploaded: skipped.
    auto b = scanned("b", dir / "nowhere.jsonl");
    // The scanned content is set and the file does not exist. That the call succeeds shows that
    // the duplicate check uses this content and comes before the path is validated.
    b.content = text;
    // The hash is recorded without any upload. The match is by content alone: it was not recorded
    // for session b.
    queue.record_uploaded_hash(hashing::calculate_content_hash_sha256(text));
    ASSERT_TRUE(queue_manager::add_historical_session(queue, b));
    EXPECT_TRUE(logged("upload-queue", "INFO ⚡ Skipping duplicate historical upload: nowhere.jsonl (already uploaded)"));
    // No timestamp: skipped with the reason.
    ASSERT_TRUE(queue_manager::add_historical_session(queue, scanned("e", dir / "empty.jsonl")));
    // A file with nothing to upload is skipped with a warning and the call succeeds, while a path
    // outside the roots below is returned as an error. The sync command depends on this difference
    // when it counts errors.
    EXPECT_TRUE(logged("upload-queue",
                       "WARN ⚠ Skipping historical upload: empty.jsonl (File is empty or contains only whitespace)"));
    EXPECT_EQ(queue.pending_items().size(), 1u);
    // Outside the roots: an error.
    write_file(home.path() / "x.jsonl", text);
    auto r = queue_manager::add_historical_session(queue, scanned("x", home.path() / "x.jsonl"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Validation error: Path is outside allowed directories: ", 0), 0u);
}

TEST_F(QueueManager, HistoryAdmissionLeavesASessionSyncedAsItStands) {
    const fs::path dir = home.path() / ".claude" / "projects";
    fs::create_directories(dir);
    const std::string text = "{\"timestamp\":1}\n";
    write_file(dir / "a.jsonl", text);
    // A row that counts as uploaded, with synced_to_server at 1 and the file's present size of 16
    // bytes.
    seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "session_start_time, session_end_time, created_at, uploaded_at, synced_to_server) VALUES ('row-a', "
         "'claude-code', 'proj', 'a', 'a.jsonl', ?, ?, 1000, 61000, 1, 1, 1)",
         {(dir / "a.jsonl").string(), static_cast<std::int64_t>(text.size())});
    // A restart forgot the hashes uploaded; the store still knows.
    ASSERT_EQ(queue.uploaded_hash_count(), 0u);
    // No hash is known to the queue, so the skip can only rest on the stored row.
    ASSERT_TRUE(queue_manager::add_historical_session(queue, scanned("a", dir / "a.jsonl")));
    EXPECT_TRUE(queue.pending_items().empty());
    EXPECT_TRUE(logged("upload-queue", "INFO ⚡ Skipping historical upload: a.jsonl (already synced)"));
    // Grown since it was synced: queued.
    write_file(dir / "a.jsonl", text + text);
    // The file now has 32 bytes against the 16 in the row, so the session no longer matches what
    // was synced and goes in again.
    ASSERT_TRUE(queue_manager::add_historical_session(queue, scanned("a", dir / "a.jsonl")));
    EXPECT_EQ(queue.pending_items().size(), 1u);
}

TEST_F(QueueManager, SyncCommandQueuesTheScannedSessionsAndAlwaysClearsItsFlag) {
    auto state = std::make_shared<commands::AppState>(events::EventBus(16), shared_store);
    commands::Dispatcher d(state, emitter);
    // Looks the command up by name and runs it through the dispatcher, so the errors are the ones
    // a caller of the command sees.
    auto run = [&](const char* cmd, ojson args) { return d.run(*commands::Dispatcher::find(cmd), args); };
    const ojson args = {{"providerId", "claude-code"}};

    sync_mode("claude-code", "Metrics Only");
    // The mode is checked before the scan result: there are no sessions yet either, but the mode
    // is what gets reported.
    EXPECT_EQ(run("sync_historical_sessions", args).error(),
              "Sync mode is set to 'Metrics Only'. Please change it to 'Transcript and Metrics' in provider settings "
              "to enable synchronization.");
    sync_mode("claude-code", "Transcript and Metrics");
    EXPECT_EQ(run("sync_historical_sessions", args).error(), "No sessions found to sync. Run scan first.");
    auto progress = run("get_session_sync_progress", args);
    ASSERT_TRUE(progress);
    // If the flag stayed set after a refusal, the provider would look busy with a sync that is not
    // running.
    EXPECT_EQ((*progress)["is_syncing"], false) << "cleared on the refusal too";

    const fs::path dir = home.path() / ".claude" / "projects";
    fs::create_directories(dir);
    write_file(dir / "a.jsonl", "{\"timestamp\":1}\n");
    auto a = scanned("a", dir / "a.jsonl");
    // The quotes show that the path is escaped in the log line, where it appears inside
    // Some("...").
    a.cwd = "/no/such \"dir\"";
    auto outside = scanned("o", home.path() / "o.jsonl");
    // Puts the scan result straight into the progress record, where the sync command looks for it.
    // The second session's file lies outside the allowed roots and was never written.
    ASSERT_TRUE(state->sync_progress->update(
        "claude-code", [&](commands::SessionSyncProgress& p) { p.sessions_found = {a, outside}; }));
    // One session that cannot be queued does not fail the command. It is noted in the errors and
    // the rest still go in, which gives 1 of 2.
    ASSERT_TRUE(run("sync_historical_sessions", args));
    EXPECT_EQ(state->upload_queue->pending_items().size(), 1u);
    progress = run("get_session_sync_progress", args);
    EXPECT_EQ((*progress)["is_syncing"], false);
    // Queueing is over, but the admitted session still waits to be sent, so the two flags differ
    // at this point.
    EXPECT_EQ((*progress)["is_uploading"], true);
    ASSERT_EQ((*progress)["errors"].size(), 1u);
    EXPECT_EQ((*progress)["errors"][0].get<std::string>().rfind("Failed to queue o.jsonl: Validation error: ", 0), 0u);
    EXPECT_TRUE(logged("claude-code",
                       "INFO   [1/2] Queueing session a (project: folder, cwd: Some(\"/no/such \\\"dir\\\"\"))"));
    EXPECT_TRUE(logged("claude-code", "INFO ✓ Queued 1/2 sessions (1 errors)"));
}

TEST_F(QueueManager, ActivityLogIsAppendedPerUtcDayAndReadNewestFirst) {
    auto state = std::make_shared<commands::AppState>(events::EventBus(16), shared_store);
    // Day 20000 after the epoch is 2024-10-04. The clock is moved by hand, so the file names are
    // known and the test cannot run across a real midnight.
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000));
    state->clock = clock;
    commands::Dispatcher d(state, emitter);
    auto add = [&](const std::string& msg, ojson details = nullptr) {
        ojson e = {{"timestamp", "t"}, {"type", "sync"}, {"provider", "codex"}, {"message", msg}};
        // The key is left out when there are no details, to show that a missing one is stored as
        // null.
        if (!details.is_null()) e["details"] = details;
        return d.run(*commands::Dispatcher::find("add_activity_log_command"), {{"entry", e}});
    };
    ASSERT_TRUE(add("Y1"));
    ASSERT_TRUE(add("Y2"));
    // Moves to 2024-10-05, so the T entries start a new file and the two Y entries stay in the one
    // before.
    clock->advance(std::chrono::hours(24));
    // The keys are out of order on both levels, so sorting of the outer object alone would not be
    // enough.
    ASSERT_TRUE(add("T1", ojson::parse(R"({"b":1,"a":{"d":2,"c":3}})")));
    ASSERT_TRUE(add("T2"));
    ASSERT_TRUE(add("T3"));
    const fs::path today = home.korvel() / "logs" / "2024-10-05.jsonl";
    auto lines = read_lines(today);
    ASSERT_EQ(lines.size(), 3u);
    // The entry's own fields keep a fixed order that is not alphabetical; the sorting applies to
    // the details inside.
    EXPECT_EQ(lines[0], R"({"timestamp":"t","type":"sync","provider":"codex","message":"T1","details":{"a":{"c":3,"d":2},"b":1}})");
    EXPECT_EQ(lines[1], R"({"timestamp":"t","type":"sync","provider":"codex","message":"T2","details":null})");
    // Lines that are not entries are skipped; other files are not read.
    write_file(today, test::read_file(today) + "not json\n\n{\"type\":\"x\"}\n");
    // The date is later than all others, so if this file were read its T1 would come first in the
    // result. The ending in capitals keeps it out.
    write_file(home.korvel() / "logs" / "2099-01-01.JSONL", lines[0] + "\n");

    auto get = [&](ojson limit) {
        auto r = d.run(*commands::Dispatcher::find("get_activity_logs_command"), {{"limit", limit}});
        EXPECT_TRUE(r);
        std::vector<std::string> out;
        for (auto& e : *r) out.push_back(e["message"]);
        return out;
    };
    // A null limit means no limit. The three broken lines added to today's file take no place in
    // the list.
    EXPECT_EQ(get(nullptr), (std::vector<std::string>{"T3", "T2", "T1", "Y2", "Y1"}));
    // The limit counts across files: three entries from today, then the newest one of the day
    // before.
    EXPECT_EQ(get(4), (std::vector<std::string>{"T3", "T2", "T1", "Y2"}));
    // Zero means no entries and is not taken as "no limit".
    EXPECT_TRUE(get(0).empty());
}

// The roots are ~/.korvel and the catalog's upload places: OpenCode's moves
// with an absolute XDG_DATA_HOME; Copilot's and Gemini's own folders are not
// among them (their recorded files are copies under ~/.korvel).
TEST_F(QueueManager, EachProvidersUploadRootComesFromTheCatalog) {
    const fs::path xdg = home.path() / "xdg-data";
    // Puts a small session file into the given folder and returns its path, so that a refusal is
    // due to the place and not to a missing file.
    auto session_in = [&](const fs::path& dir) {
        write_file(dir / "s.jsonl", "{}\n");
        return (dir / "s.jsonl").string();
    };
    struct Case {
        fs::path dir;
        bool xdg_set, allowed;
    };
    // The same two OpenCode folders appear with the variable set and unset and swap their results.
    // The variable replaces the default root instead of adding a second one.
    const Case cases[] = {
        {home.path() / ".korvel" / "cache" / "gemini-code", false, true},
        {home.path() / ".claude" / "projects" / "p", false, true},
        {home.path() / ".codex" / "sessions", false, true},
        {home.path() / ".local" / "share" / "opencode" / "storage", false, true},
        {home.path() / ".local" / "share" / "opencode" / "storage", true, false},
        {xdg / "opencode" / "storage", true, true},
        {xdg / "opencode" / "storage", false, false},
        {home.path() / ".copilot" / "history-session-state", false, false},
        {home.path() / ".gemini" / "tmp", false, false},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each round sets or clears the variable
        // and no case depends on the one before. The change takes effect at once because the roots
        // are worked out when a path is validated, not kept from an earlier call.
        if (c.xdg_set)
            ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        const std::string path = session_in(c.dir);
        auto r = validation::validate_session_file(path);
        EXPECT_EQ(r.ok(), c.allowed) << path << (c.xdg_set ? " (XDG_DATA_HOME set)" : "");
    }
    ::unsetenv("XDG_DATA_HOME");
}
