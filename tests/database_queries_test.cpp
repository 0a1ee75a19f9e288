/*
 * Checks the queries behind the upload queue, projects, ratings and metrics, and the stored upload
 * counts that must agree with the rows. A fixture seeds session rows that are ready for upload
 * unless told otherwise, and writes provider settings that decide which of them are listed. The
 * two recount tests run ordered steps on one database and compare the kept counts with the full
 * lists after each step, so a step depends on the rows left by those before it. The last tests
 * read the queue through its manager, checking page bounds, totals, order and the session details
 * in the JSON.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "settings.hpp"
#include "database/queries.hpp"
#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"
#include "upload_queue/queue.hpp"
#include "upload_queue/queue_manager.hpp"
#include "database/migrations.hpp"
#include "shell/sql_service.hpp"
#include "database_test_support.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Fixture for tests that need seeded rows and saved provider settings. A row from session() has a
// start and an end and is neither synced nor failed, so whether it is listed depends on `extra`
// and on its provider's sync mode. Tests that expect pending rows call sync_mode first.
class Queries : public StoreTest {
protected:
    // One session row; `extra` sets further columns ("col = value, ...").
    void session(const std::string& sid, const std::string& provider, std::int64_t created,
                 const std::string& extra = "") {
        // `created` fills both created_at and uploaded_at, and it decides the place in the lists.
        // The row id is "id-" plus the session id, so a test can tell the two apart.
        seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
             "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, ?, 'p', ?, 'f.jsonl', '/f', 10, "
             "1, 2, ?, ?)",
             {"id-" + sid, provider, sid, created, created});
        // `extra` is pasted into the statement as SQL, so text values need their own quotes; the
        // session id alone is bound. It runs as a second statement, after the row exists.
        if (!extra.empty()) sql("UPDATE agent_sessions SET " + extra + " WHERE session_id = ?", {sid});
    }
    void sync_mode(const std::string& provider, const std::string& mode) {
        ProviderConfig c;
        c.syncMode = mode;
        // A fatal assertion in a helper returns from the helper, not from the test, so the test
        // carries on after a failed save.
        ASSERT_TRUE(config::save_provider_config(provider, c).ok());
    }
    // As an upload ends: synced while unchanged since it was read.
    void mark_synced(const std::string& sid) {
        // The result holds an optional: the first test is for a failed read, the second for a
        // session that has no fingerprint.
        auto fp = database::get_session_fingerprint(store, sid);
        ASSERT_TRUE(fp && *fp) << sid;
        auto marked = database::mark_session_synced_if_unchanged(store, sid, **fp);
        // The call can succeed and still return false when the row did not match the fingerprint,
        // so both levels are checked.
        ASSERT_TRUE(marked && *marked) << sid;
    }
    std::vector<std::string> unsynced_ids() {
        auto list = database::get_unsynced_sessions(store);
        EXPECT_TRUE(list.ok()) << list.error();
        std::vector<std::string> out;
        // After a failed read the list stays empty, and the failure has already been recorded
        // above.
        if (list)
            for (auto& s : *list) out.push_back(s.session_id);
        return out;
    }
};

}  // namespace

TEST_F(Queries, UnsyncedListFiltersByStateAndSyncMode) {
    // Three spellings of the mode are covered by the providers: full transcript, metrics only, and
    // metrics only in lower case, which must not be recognised.
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Metrics Only");
    sync_mode("opencode", "metrics only");
    // Truncated JSON in the settings place of this provider, so its mode can't be read.
    write_file(home.korvel() / "providers/gemini-code.json", "{not json");
    session("c-late", "claude-code", 30);
    session("c-early", "claude-code", 10);
    session("c-running", "claude-code", 11, "session_end_time = NULL");
    session("c-synced", "claude-code", 12, "synced_to_server = 1");
    // An empty reason is still not NULL, and NULL is what marks a session as not failed. This row
    // must stay out of the pending list.
    session("c-failed-empty", "claude-code", 13, "sync_failed_reason = ''");
    session("x-pending", "codex", 14);
    session("x-null-status", "codex", 15, "core_metrics_status = NULL");
    session("x-done", "codex", 20, "core_metrics_status = 'completed'");
    session("o-case", "opencode", 16, "core_metrics_status = 'completed'");
    session("g-broken", "gemini-code", 17);
    session("copilot-default", "github-copilot", 18);
    // Three rows remain, oldest first by created_at: 10, 20, 30. The others drop out because they
    // lack an end, are synced, carry a failure reason, wait for metrics under "Metrics Only", or
    // belong to a provider whose mode is miswritten, unreadable or not configured.
    EXPECT_EQ(unsynced_ids(), (std::vector<std::string>{"c-early", "x-done", "c-late"}));

    auto list = *database::get_unsynced_sessions(store);
    EXPECT_EQ(list[0].id, "id-c-early");
    EXPECT_EQ(list[0].file_size, 10);
    EXPECT_EQ(list[0].session_start_time, 1);
    EXPECT_EQ(list[0].session_end_time, 2);
    EXPECT_FALSE(list[0].cwd);
    // Unreadable settings are dropped without a word.
    EXPECT_TRUE(log_messages("gemini-code").empty());
}

TEST_F(Queries, MarkingSyncedAndFailed) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("a", "claude-code", 1);
    session("b", "claude-code", 2);
    // A failure reason alone removes "a" from the pending list and puts it in the failed one; the
    // synced flag plays no part.
    ASSERT_TRUE(database::mark_session_sync_failed(store, "a", "too big").ok());
    EXPECT_EQ(unsynced_ids(), std::vector<std::string>{"b"});
    auto failed = *database::get_failed_sessions(store);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].sync_failed_reason, "too big");
    EXPECT_TRUE(logged("database", "INFO ✗ Marked session a as sync failed: too big"));

    // Syncing a failed session also clears its reason, so it leaves the failed list without a
    // separate reset.
    mark_synced("a");
    EXPECT_TRUE(database::get_failed_sessions(store)->empty());
    auto r = one("SELECT synced_to_server, synced_at, server_session_id, sync_failed_reason FROM agent_sessions "
                 "WHERE session_id = 'a'");
    EXPECT_EQ(r["synced_to_server"], 1);
    // The bound is a millisecond value from the year 2020. A timestamp written in seconds would be
    // about a thousand times smaller and fail here.
    EXPECT_GT(r["synced_at"].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_TRUE(r["server_session_id"].is_null());
    EXPECT_TRUE(r["sync_failed_reason"].is_null());

    // Failing an uploaded session keeps its flag; it is listed as failed.
    ASSERT_TRUE(database::mark_session_sync_failed(store, "a", "later").ok());
    EXPECT_EQ(one("SELECT synced_to_server FROM agent_sessions WHERE session_id = 'a'")["synced_to_server"], 1);
    EXPECT_EQ(database::get_failed_sessions(store)->size(), 1u);

    EXPECT_TRUE(logged("database", "INFO ✓ Marked session a as synced"));

    session("c", "claude-code", 3, "sync_failed_reason = 'x'");
    // Now "a" (created 1) and "c" (created 3) are both failed. The order is the reverse of the
    // pending list, which starts with the oldest.
    failed = *database::get_failed_sessions(store);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].session_id, "c");  // newest first

    auto counts = *database::get_upload_counts(store);
    // Only "b" is still pending; "a" counts as failed although its synced flag is set.
    EXPECT_EQ(counts.pending, 1u);
    EXPECT_EQ(counts.failed, 2u);
}

TEST_F(Queries, BadColumnFailsTheWholeList) {
    // SQLite keeps text that is not a number as text even in an integer column, so the row is
    // stored and the error appears on reading. One such row makes the call fail instead of being
    // skipped.
    session("a", "claude-code", 1, "sync_failed_reason = 'x', file_size = 'big'");
    auto failed = database::get_failed_sessions(store);
    ASSERT_FALSE(failed.ok());
    // The index is the column's place in this query's select list. The full session query reads
    // the same column at index 5.
    EXPECT_EQ(failed.error(), "Invalid column type Text at index: 6, name: file_size");
}

TEST_F(Queries, ProjectsWithSessionCounts) {
    sql("INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES "
        "('p-old', 'old', NULL, '/old', 'generic', 1, 5), ('p-new', 'new', 'https://x/y', '/new', 'rust', 2, 9)");
    session("s1", "claude-code", 1, "project_id = 'p-new', session_end_time = 20");
    session("s2", "codex", 2, "project_id = 'p-new', session_end_time = 30");
    // A session that points to a project without a row must not add an entry to the list.
    session("s3", "codex", 3, "project_id = 'p-missing'");
    auto all = *database::get_all_projects(store);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "p-new");
    EXPECT_EQ(all[0].session_count, 2);
    EXPECT_EQ(all[0].github_repo, "https://x/y");
    EXPECT_EQ(all[0].project_type, "rust");
    // The newest session end wins over the project's own time: the sessions end at 20 and 30, the
    // row says 9, so 30 is returned. A project without sessions keeps its own value, as "p-old"
    // does with 5.
    EXPECT_EQ(all[0].updated_at, 30);
    EXPECT_EQ(all[1].session_count, 0);
    EXPECT_FALSE(all[1].github_repo);

    auto one_project = *database::get_project_by_id(store, "p-old");
    ASSERT_TRUE(one_project);
    EXPECT_EQ(one_project->name, "old");
    EXPECT_EQ(one_project->updated_at, 5);
    // An unknown id is a successful read with no value, not an error.
    EXPECT_FALSE(*database::get_project_by_id(store, "nope"));
}

TEST_F(Queries, QuickRatingCreatesThenUpdatesOneAssessment) {
    // Starting as synced shows that a rating resets the flag, so the session is uploaded again
    // with its assessment.
    session("r", "codex", 1, "synced_to_server = 1");
    ASSERT_TRUE(database::quick_rate_session(store, "r", "thumbs_up").ok());
    auto a = one("SELECT * FROM session_assessments");
    EXPECT_EQ(a["provider"], "codex");
    EXPECT_EQ(a["responses"], "{}");
    EXPECT_EQ(a["rating"], "thumbs_up");
    EXPECT_EQ(a["completed_at"], a["created_at"]);
    auto s = one("SELECT assessment_status, assessment_completed_at, synced_to_server FROM agent_sessions");
    EXPECT_EQ(s["assessment_status"], "rating_only");
    // The session row and the assessment must carry the same completion time on the first rating.
    EXPECT_EQ(s["assessment_completed_at"], a["completed_at"]);
    EXPECT_EQ(s["synced_to_server"], 0);
    EXPECT_EQ(emitter->ids("session-updated"), std::vector<std::string>{"r"});
    EXPECT_TRUE(logged("database", "DEBUG Existing assessment: None"));
    EXPECT_TRUE(logged("database", "INFO ✓ Created rating for session r: thumbs_up"));

    // Both tables get the old time 7 so the second rating shows which columns it writes. The
    // assessment keeps its 7s and changes its rating, while the session's completion time moves
    // forward.
    sql("UPDATE session_assessments SET completed_at = 7, created_at = 7");
    sql("UPDATE agent_sessions SET assessment_completed_at = 7");
    ASSERT_TRUE(database::quick_rate_session(store, "r", "anything goes").ok());
    a = one("SELECT * FROM session_assessments");
    EXPECT_EQ(a["rating"], "anything goes");
    EXPECT_EQ(a["completed_at"], 7);
    EXPECT_EQ(a["created_at"], 7);
    EXPECT_GT(one("SELECT assessment_completed_at FROM agent_sessions")["assessment_completed_at"].get<std::int64_t>(), 7);
    std::string id = a["id"];
    // The id in the log is the one created by the first rating, which proves that the second call
    // found that row. one() then reads the same table again for the single assessment.
    EXPECT_TRUE(logged("database", "DEBUG Existing assessment: Some(\"" + id + "\")"));
    EXPECT_TRUE(logged("database", "DEBUG ↻ Updated rating for session r: anything goes"));
    EXPECT_EQ(*database::get_session_rating(store, "r"), "anything goes");
}

TEST_F(Queries, RatingAnUnknownSessionWritesNothing) {
    // The lookup of the session's provider fails before anything is stored. The opening log line
    // is still written, but no assessment and no event may follow.
    auto s = database::quick_rate_session(store, "ghost", "meh");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Query returned no rows");
    EXPECT_TRUE(sql("SELECT * FROM session_assessments").empty());
    EXPECT_TRUE(logged("database", "INFO Quick rating session ghost with meh"));
    EXPECT_TRUE(emitter->events().empty());
}

TEST_F(Queries, RatingOfAFailedSessionKeepsItFailed) {
    sync_mode("codex", "Transcript and Metrics");
    // Rating clears the synced flag but leaves the failure reason, and the reason keeps the
    // session out of the pending list.
    session("f", "codex", 1, "synced_to_server = 1, sync_failed_reason = 'gone'");
    ASSERT_TRUE(database::quick_rate_session(store, "f", "meh").ok());
    EXPECT_TRUE(unsynced_ids().empty());
    EXPECT_EQ(database::get_failed_sessions(store)->size(), 1u);
}

TEST_F(Queries, SessionRatingAbsentVersusFailedRead) {
    session("n", "codex", 1);
    // No assessment row, and a row whose rating is NULL, both read as an empty value.
    EXPECT_FALSE(*database::get_session_rating(store, "n"));
    sql("INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) VALUES ('a', 'n', 'codex', "
        "'{}', 1)");
    EXPECT_FALSE(*database::get_session_rating(store, "n"));  // NULL rating
    // With the table gone the read itself fails, which must surface as an error and not as "no
    // rating".
    native("DROP TABLE session_assessments");
    auto r = database::get_session_rating(store, "n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no such table"), std::string::npos) << r.error();
}

TEST_F(Queries, FullSessionRecordReadsStatusesWithDefaults) {
    // The three statuses are set to NULL explicitly, so the defaults seen below come from the
    // reading code and not from the column defaults.
    session("full", "claude-code", 1,
            "processing_status = NULL, assessment_status = NULL, core_metrics_status = NULL, git_branch = 'main', "
            "ai_model_quality_score = 88");
    auto r = database::get_full_session_by_id(store, "full");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(*r);
    const auto& s = **r;
    EXPECT_EQ(s.processing_status, "pending");
    EXPECT_EQ(s.core_metrics_status, "pending");
    EXPECT_EQ(s.assessment_status, "not_started");
    EXPECT_EQ(s.git_branch, "main");
    EXPECT_EQ(s.ai_model_quality_score, 88);
    EXPECT_EQ(s.session_start_time, 1);
    // A column that was not set stays empty, unlike the statuses, which are replaced by a default.
    EXPECT_FALSE(s.duration_ms);
    EXPECT_FALSE(*database::get_full_session_by_id(store, "none"));

    // The same row is now made unreadable. The call must fail, which differs from the empty value
    // it gives for an unknown session.
    sql("UPDATE agent_sessions SET file_size = 'x'");
    auto bad = database::get_full_session_by_id(store, "full");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid column type Text at index: 5, name: file_size");
}

TEST_F(Queries, SessionMetricsConversion) {
    // `cols` and `vals` are appended to the fixed columns, so each must begin with a comma, or be
    // empty when nothing is added.
    auto insert = [&](const std::string& sid, const std::string& cols, const std::string& vals) {
        sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at" + cols +
            ") VALUES ('m-" + sid + "', '" + sid + "', 'codex', 1, 1" + vals + ")");
    };
    insert("empty", "", "");
    // The values cross types on purpose: 2.0 goes to an integer column and comes back as 2, while
    // 3 is read from the ratio column as 3.0.
    insert("whole", ", error_count, read_write_ratio, used_plan_mode, compact_event_steps, context_length",
           ", 2.0, 3, 1, '[1,2]', 900");
    // 2.5 can't become an integer without loss, so SQLite keeps it as a real and the integer read
    // fails.
    insert("frac", ", error_count", ", 2.5");

    auto e = database::get_session_metrics(store, "empty");
    ASSERT_TRUE(e.ok() && *e);
    EXPECT_EQ((*e)->session_id, "empty");
    EXPECT_EQ((*e)->provider, "codex");
    // Columns left NULL become empty optionals rather than zero, so "not measured" differs from
    // "none".
    EXPECT_FALSE((*e)->error_count);
    EXPECT_FALSE((*e)->context_improvement_tips);

    auto w = *database::get_session_metrics(store, "whole");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->error_count, 2);  // a whole REAL in an INTEGER column is stored as an integer
    EXPECT_EQ(w->read_write_ratio, 3.0);
    EXPECT_EQ(w->used_plan_mode, 1);
    EXPECT_EQ(w->compact_event_steps, "[1,2]");
    EXPECT_EQ(w->context_length, 900);

    auto f = database::get_session_metrics(store, "frac");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Invalid column type Real at index: 10, name: error_count");
    EXPECT_FALSE(*database::get_session_metrics(store, "nobody"));
}

TEST_F(Queries, UploadQueueStatusCountsComeFromTheStore) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("w1", "claude-code", 1);
    session("w2", "claude-code", 2);
    session("f1", "claude-code", 3, "sync_failed_reason = 'x'");
    session("n1", "codex", 4);  // sync mode "Nothing"
    // The queue shares the fixture's store, and nothing has been started on it, so the processing
    // count stays zero while the other two come from the rows.
    upload_queue::UploadQueue queue(shared_store);
    auto s = upload_queue::queue_manager::get_status(queue);
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.processing, 0u);
}

namespace {

// What the status shows, counted by reading the whole lists.
std::pair<std::uint64_t, std::uint64_t> recount(database::Store& store) {
    // Reads both lists in full, which makes it an independent check on the stored counts. If a
    // read fails, the expectation reports it and zero takes the place of that list's size.
    auto pending = database::get_unsynced_sessions(store);
    auto failed = database::get_failed_sessions(store);
    EXPECT_TRUE(pending && failed);
    return {pending ? pending->size() : 0, failed ? failed->size() : 0};
}

}  // namespace

// The counts are kept by the schema's triggers on every write of a row;
// each step is one way a row changes, by the program, its page or its
// settings, and the counts must equal a recount after it.
TEST_F(Queries, UploadCountsEqualARecountThroughEveryTransition) {
    // The modes differ so that both kinds of pending are tested: claude-code sessions count once
    // they have ended, codex ones once their metrics are completed as well.
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Metrics Only");
    auto transcript = [&](const std::string& name, const std::string& last) {
        auto p = home.path() / "sessions" / name;
        write_file(p, R"({"type":"user","timestamp":"2025-01-01T10:00:00.000Z","cwd":"/w"})" "\n"
                      R"({"type":"assistant","timestamp":")" + last + R"("})" "\n");
        return p;
    };
    auto record = [&](const std::string& provider, const std::string& sid, const std::string& last) {
        // The file name comes from the session id, so recording an id again overwrites its
        // transcript. A later `last` has the same length, so the file size stays equal and the end
        // time carries the change.
        auto file = transcript(sid + ".jsonl", last);
        ASSERT_TRUE(providers::db_helpers::insert_session_immediately(store, provider, "p", sid, file,
                                                                       fs::file_size(file), std::nullopt,
                                                                       providers::db_helpers::read_session_file_facts));
    };
    // Retrying and removing work by row id, which the recorder generates, so it has to be looked
    // up.
    auto row_id = [&](const std::string& sid) {
        return one("SELECT id FROM agent_sessions WHERE session_id = ?", {sid})["id"].get<std::string>();
    };
    // Takes the result by value so it accepts the different return types. Its fatal assertion ends
    // the lambda, and the step loop then still compares the counts.
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    // `pending` and `failed` are the totals expected after the step, not the change it makes.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint64_t pending, failed;
    };
    // The order matters, since each pair of numbers includes the rows left by earlier steps.
    // Towards the end "b" moves to codex with pending metrics and drops out (3 to 2), returns when
    // codex switches to full transcripts (3), "a" drops out when claude-code is turned off (2),
    // and deleting the codex rows "b" and "c" leaves 0. Turning uploads on again brings "a" back,
    // without any write to its row.
    const std::vector<Step> steps = {
        {"recorded", [&] { record("claude-code", "a", "2025-01-01T10:05:00.000Z"); }, 1, 0},
        {"recorded again, unchanged", [&] { record("claude-code", "a", "2025-01-01T10:05:00.000Z"); }, 1, 0},
        {"a second one", [&] { record("claude-code", "b", "2025-01-01T10:06:00.000Z"); }, 2, 0},
        {"a running one (no end)", [&] { session("r", "claude-code", 5, "session_end_time = NULL"); }, 2, 0},
        {"the running one ends", [&] { sql("UPDATE agent_sessions SET session_end_time = 9 WHERE session_id = 'r'"); }, 3, 0},
        {"metrics-only, metrics pending", [&] { record("codex", "c", "2025-01-01T10:07:00.000Z"); }, 3, 0},
        {"its metrics completed by the page",
         [&] { sql("UPDATE agent_sessions SET core_metrics_status = 'completed', synced_to_server = 0 WHERE session_id = 'c'"); },
         4, 0},
        {"uploaded", [&] { mark_synced("a"); }, 3, 0},
        {"uploaded if unchanged",
         [&] {
             // The fingerprint is read immediately before marking, so nothing has changed the row
             // in between and the mark must take effect.
             auto fp = database::get_session_fingerprint(store, "b");
             ASSERT_TRUE(fp && *fp);
             ASSERT_TRUE(*database::mark_session_synced_if_unchanged(store, "b", **fp));
         },
         2, 0},
        {"grows after its upload: queued again", [&] { record("claude-code", "a", "2025-01-01T10:09:00.000Z"); }, 3, 0},
        {"rated: queued again", [&] { ok(database::quick_rate_session(store, "b", "up")); }, 4, 0},
        {"failed for good", [&] { ok(database::mark_session_sync_failed(store, "a", "413 Payload Too Large")); }, 3, 1},
        {"failed again (a new reason)", [&] { ok(database::mark_session_sync_failed(store, "a", "again")); }, 3, 1},
        {"retried", [&] { ASSERT_EQ(*database::clear_sync_failure(store, row_id("a")), 1); }, 4, 0},
        {"retry of one not failed", [&] { ASSERT_EQ(*database::clear_sync_failure(store, row_id("a")), 0); }, 4, 0},
        {"two fail", [&] {
             // Four sessions are pending here (a, b, c, r). Failing a and c moves two across,
             // giving 2 and 2.
             ok(database::mark_session_sync_failed(store, "a", "x"));
             ok(database::mark_session_sync_failed(store, "c", "y"));
         }, 2, 2},
        {"all retried", [&] { ASSERT_EQ(*database::clear_all_sync_failures(store), 2); }, 4, 0},
        {"a synced one fails", [&] {
             // "r" is synced first, so it leaves the pending count, and then fails, so it enters
             // the failed one. Starting from 4 and 0 this gives 3 and 1, and shows that failing
             // counts even when the synced flag is set.
             mark_synced("r");
             ok(database::mark_session_sync_failed(store, "r", "later"));
         }, 3, 1},
        {"failed ones cleared", [&] { ASSERT_EQ(*database::take_failed_out_of_queue(store), 1); }, 3, 0},
        {"removed from the queue", [&] { ASSERT_EQ(*database::take_out_of_queue_by_row_id(store, row_id("b")), 1); }, 2, 0},
        {"recorded again unchanged after removal", [&] { record("claude-code", "b", "2025-01-01T10:06:00.000Z"); }, 2, 0},
        {"grows after removal: stays out", [&] { record("claude-code", "b", "2025-01-01T10:08:00.000Z"); }, 2, 0},
        {"rated after removal: stays out", [&] { ok(database::quick_rate_session(store, "b", "down")); }, 2, 0},
        {"queued again from the session list",
         [&] { sql("UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 WHERE session_id = 'b'"); },
         3, 0},
        {"moved to another provider by hand",
         [&] { seed("UPDATE agent_sessions SET provider = 'codex', core_metrics_status = 'pending' WHERE session_id = 'b'"); },
         2, 0},
        {"the provider's mode changes", [&] { sync_mode("codex", "Transcript and Metrics"); }, 3, 0},
        {"uploads turned off", [&] { sync_mode("claude-code", "Nothing"); }, 2, 0},
        {"deleted by the page", [&] { sql("DELETE FROM agent_sessions WHERE provider = 'codex'"); }, 0, 0},
        {"uploads on again", [&] { sync_mode("claude-code", "Transcript and Metrics"); }, 1, 0},
    };
    for (const auto& step : steps) {
        // The counts are read after the step has finished, through the same store, with no refresh
        // in between.
        step.act();
        auto counts = database::get_upload_counts(store);
        ASSERT_TRUE(counts) << step.what << ": " << counts.error();
        const auto [pending, failed] = recount(store);
        // Two comparisons are made on purpose. The recount catches counts that drift from the
        // rows, and the written numbers catch a fault that the lists and the counts share.
        EXPECT_EQ(counts->pending, pending) << step.what;
        EXPECT_EQ(counts->failed, failed) << step.what;
        EXPECT_EQ(counts->pending, step.pending) << step.what;
        EXPECT_EQ(counts->failed, step.failed) << step.what;
    }
}

// REPLACE deletes the row it conflicts with; the counts must see that
// delete on every connection to the file: the store's own, the bridge the
// headless host answers execute_sql with, and the window's SQL service. The
// page may not add sessions, so its replacing statement is an UPDATE OR
// REPLACE onto another row's id.
TEST_F(Queries, UploadCountsEqualARecountThroughReplacingStatementsOnEveryConnection) {
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Metrics Only");
    // The service must open the same file as the store, so its directory is derived from the
    // database path.
    const fs::path dir = database::database_path()->parent_path();
    // Held by pointer so that it can be closed in the middle of the test. The map ties the
    // database name to the migrations that are applied for it on loading.
    auto service = std::make_unique<shell::SqlService>(
        dir, std::map<std::string, shell::SqlService::Migrate>{{"sqlite:korvel.db", database::apply_migrations}});
    ASSERT_TRUE(service->load("sqlite:korvel.db"));
    auto window = [&](const std::string& text) {
        auto r = service->execute("sqlite:korvel.db", text, {});
        ASSERT_TRUE(r) << text << ": " << r.error();
    };
    // Accepts either kind of result and only asks that it failed. That the refused statement also
    // left the rows and counts consistent is seen in the check after the step.
    auto refused = [](const auto& r) { EXPECT_FALSE(r.ok()) << "a page statement added a session"; };
    auto record = [&](const std::string& provider, const std::string& sid) {
        auto file = home.path() / "sessions" / (sid + ".jsonl");
        // The times are fixed, so recording an id again presents the same transcript content.
        write_file(file, R"({"type":"user","timestamp":"2025-01-01T10:00:00.000Z","cwd":"/w"})" "\n"
                         R"({"type":"assistant","timestamp":"2025-01-01T10:05:00.000Z"})" "\n");
        ASSERT_TRUE(providers::db_helpers::insert_session_immediately(store, provider, "p", sid, file,
                                                                       fs::file_size(file), std::nullopt,
                                                                       providers::db_helpers::read_session_file_facts));
    };
    // Rows written whole: `state` is the columns that decide the counts.
    const std::string into =
        " INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
        "session_start_time, session_end_time, created_at, uploaded_at, synced_to_server, sync_failed_reason, "
        "core_metrics_status) VALUES ";
    // Start and end are both set, so whether the row counts depends on `state` alone, which must
    // hold three SQL values in the order of the last three columns: synced flag, failure reason,
    // metrics status.
    auto row = [](const std::string& id, const std::string& provider, const std::string& sid, const std::string& state) {
        return "('" + id + "', '" + provider + "', 'p', '" + sid + "', 'f', '/f', 1, 1, 2, 1, 1, " + state + ")";
    };
    // `ready` adds one to both the ready and the done column, `failed` adds one to failed only,
    // and `synced` adds nothing.
    const std::string ready = "0, NULL, 'completed'", failed = "0, 'boom', 'pending'", synced = "1, NULL, 'pending'";
    // Turns the stored counts into one line of text, such as "codex:1:1:0". Providers with nothing
    // but zeros are left out, because the grouped query below has no line for a provider without
    // sessions and the two texts must be comparable.
    const std::string kept = "SELECT group_concat(provider || ':' || ready || ':' || done || ':' || failed, ' ') FROM "
                             "(SELECT * FROM upload_counts WHERE ready != 0 OR done != 0 OR failed != 0 ORDER BY provider)";
    // Works out the same line from the session rows. A comparison in SQLite yields 0 or 1, so SUM
    // counts the rows that match. `done` is the part of `ready` with completed metrics, and a NULL
    // status is treated as pending.
    const std::string counted =
        "SELECT group_concat(provider || ':' || ready || ':' || done || ':' || failed, ' ') FROM (SELECT provider, "
        "SUM(synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND "
        "sync_failed_reason IS NULL) AS ready, "
        "SUM(synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND "
        "sync_failed_reason IS NULL AND COALESCE(core_metrics_status, 'pending') = 'completed') AS done, "
        "SUM(sync_failed_reason IS NOT NULL) AS failed FROM agent_sessions GROUP BY provider "
        "HAVING ready != 0 OR done != 0 OR failed != 0 ORDER BY provider)";
    auto text = [](database::Store& on, const std::string& q) {
        auto rows = database::execute_sql_query(on, q, {});
        EXPECT_TRUE(rows && rows->size() == 1) << q;
        if (!rows || rows->size() != 1) return std::string("?");
        // The query returns one row with one column, so its first member is the answer whatever
        // its name. group_concat gives NULL when there is nothing to join, and that becomes an
        // empty string.
        const auto& v = rows->front().begin().value();
        return v.is_null() ? std::string() : v.get<std::string>();
    };
    // Compares at two levels: the stored figures per provider with the rows, then the totals after
    // sync modes are applied with the full lists. The trace adds the step's name to failures
    // reported from inside recount too.
    auto check = [&](const std::string& what, database::Store& on) {
        SCOPED_TRACE(what);
        EXPECT_EQ(text(on, kept), text(on, counted));
        auto counts = database::get_upload_counts(on);
        ASSERT_TRUE(counts) << counts.error();
        const auto [pending, failures] = recount(on);
        EXPECT_EQ(counts->pending, pending);
        EXPECT_EQ(counts->failed, failures);
    };
    // No expected numbers here, since the check derives them from the rows after each step.
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    // The steps build on each other. "r1" replaces session a, then d takes the id r1 and so
    // deletes it. Session e arrives as "w2" and goes the same way when d takes that id. After the
    // last deletions the sessions a, d and f remain, with d still holding the id "w2".
    const std::vector<Step> steps = {
        {"recorded by the native writer", [&] { record("claude-code", "a"); record("codex", "c"); record("claude-code", "d"); }},
        {"native: REPLACE INTO over a session id", [&] { native(("REPLACE" + into + row("r1", "claude-code", "a", failed)).c_str()); }},
        {"bridge: REPLACE INTO is refused",
         [&] { refused(database::execute_sql_query(store, "REPLACE" + into + row("r1", "codex", "a", ready), {})); }},
        {"bridge: UPDATE OR REPLACE onto another row id",
         [&] { sql("UPDATE OR REPLACE agent_sessions SET id = 'r1' WHERE session_id = 'd'"); }},
        {"bridge: UPDATE", [&] { sql("UPDATE agent_sessions SET sync_failed_reason = 'no' WHERE session_id = 'c'"); }},
        {"window: INSERT OR REPLACE is refused",
         [&] { refused(service->execute("sqlite:korvel.db", "INSERT OR REPLACE" + into + row("w1", "codex", "c", ready), {})); }},
        {"native: INSERT OR REPLACE of two rows, one new",
         [&] {
             // One statement meets both cases: session c exists and is replaced, which also moves
             // it from codex to gemini-code, while e is new. The counts of the old provider must
             // go down in the same statement.
             native(("INSERT OR REPLACE" + into + row("w1", "gemini-code", "c", synced) + ", " +
                     row("w2", "claude-code", "e", failed)).c_str());
         }},
        {"window: UPDATE OR REPLACE onto another row id",
         [&] { window("UPDATE OR REPLACE agent_sessions SET id = 'w2' WHERE session_id = 'd'"); }},
        {"window: UPDATE", [&] { window("UPDATE agent_sessions SET synced_to_server = 0 WHERE session_id = 'c'"); }},
        {"native: INSERT OR REPLACE", [&] { native(("INSERT OR REPLACE" + into + row("n1", "codex", "e", ready)).c_str()); }},
        {"recorded again by the native writer", [&] { record("claude-code", "a"); record("claude-code", "f"); }},
        {"window: DELETE", [&] { window("DELETE FROM agent_sessions WHERE session_id = 'c'"); }},
        {"bridge: DELETE", [&] { sql("DELETE FROM agent_sessions WHERE provider = 'codex'"); }},
    };
    for (const auto& step : steps) {
        step.act();
        // Checked after each step, so a miscount is reported at the statement that caused it and
        // can't be cancelled out by a later one.
        check(step.what, store);
    }
    // Without this, two empty texts would compare equal and the last checks would prove little.
    EXPECT_NE(text(store, kept), "") << "the steps leave rows that count";

    // Opened anew (new connections, as a restart makes), the file's counts
    // are still the rows'; so after one more REPLACE on them.
    service.reset();
    database::Store reopened;
    // Opening runs on a file that already has sessions, so initialisation must leave the existing
    // counts as they are.
    ASSERT_TRUE(database::init_database(reopened).ok());
    check("reopened", reopened);
    shell::SqlService again(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    ASSERT_TRUE(again.load("sqlite:korvel.db"));
    // Session d holds the id "w2" since the earlier step, so moving f onto it deletes d through a
    // connection opened after the restart.
    ASSERT_TRUE(again.execute("sqlite:korvel.db", "UPDATE OR REPLACE agent_sessions SET id = 'w2' WHERE session_id = 'f'", {}));
    check("REPLACE after the reopen", reopened);
}

TEST_F(Queries, QueuePageIsBoundedAndCarriesTheTotals) {
    sync_mode("claude-code", "Transcript and Metrics");
    // The creation time falls as i grows, so p6 (94) is the oldest and has to come first, although
    // it was inserted last.
    for (int i = 0; i < 7; ++i) session("p" + std::to_string(i), "claude-code", 100 - i);
    // Here the time rises with i, so f3 (13) is the newest and leads the failed list.
    for (int i = 0; i < 4; ++i) session("f" + std::to_string(i), "claude-code", 10 + i, "sync_failed_reason = 'no'");
    upload_queue::UploadQueue queue(shared_store);

    auto page = upload_queue::queue_manager::get_all_items(queue, 3);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> pending, failed;
    for (const auto& i : page->pending) pending.push_back(*i.session_id);
    for (const auto& i : page->failed) failed.push_back(*i.session_id);
    // The oldest pending and the newest failed, as the whole lists begin.
    EXPECT_EQ(pending, (std::vector<std::string>{"p6", "p5", "p4"}));
    EXPECT_EQ(failed, (std::vector<std::string>{"f3", "f2", "f1"}));
    // The totals describe the whole lists, 7 and 4, although the page holds three of each.
    EXPECT_EQ(page->pending_total, 7u);
    EXPECT_EQ(page->failed_total, 4u);
    auto j = upload_queue::to_json(*page);
    EXPECT_EQ(j["pending_total"], 7);
    EXPECT_EQ(j["failed_total"], 4);
    EXPECT_EQ(j["pending"].size(), 3u);
    EXPECT_EQ(j["failed"].size(), 3u);

    // The command's page: the whole lists while they fit, and never more
    // than the bound.
    for (int i = 0; i < 250; ++i) session("q" + std::to_string(i), "claude-code", 1000 + i);
    page = upload_queue::queue_manager::get_all_items(queue);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->pending.size(), upload_queue::queue_manager::kItemsPageLimit);
    EXPECT_EQ(page->pending_total, 257u);
    EXPECT_EQ(page->failed.size(), 4u);
    EXPECT_EQ(page->failed_total, 4u);
}

// The page asks for the rest of each list from where its rows end: every
// counted item is reached once, in list order, page by page, and each
// names its session (project and start time).
TEST_F(Queries, QueuePagesReachEveryCountedItemAndNameItsSession) {
    sync_mode("claude-code", "Transcript and Metrics");
    // Creation times rise with i, so list order equals number order. Start times are one second
    // apart, which lets a single item be recognised by its time.
    for (int i = 0; i < 240; ++i)
        session("p" + std::to_string(i), "claude-code", 1000 + i,
                "project_name = 'alpha', session_start_time = " + std::to_string(1'765'785'600'000 + i * 1000));
    for (int i = 0; i < 5; ++i)
        session("f" + std::to_string(i), "claude-code", 10 + i,
                "sync_failed_reason = 'no', project_name = 'beta', session_start_time = 1765785600000");
    upload_queue::UploadQueue queue(shared_store);
    namespace qm = upload_queue::queue_manager;

    std::vector<std::string> pending, failed;
    qm::PageStart from;
    // Pending needs pages of 100, 100 and 40, and the fourth page comes back empty and ends the
    // loop. The cap of ten keeps the test finite if the start position were ignored.
    for (int pages = 0; pages < 10; ++pages) {
        auto page = qm::get_all_items(queue, 100, from);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->pending_total, 240u);
        EXPECT_EQ(page->failed_total, 5u);
        if (page->pending.empty() && page->failed.empty()) break;
        EXPECT_LE(page->pending.size(), 100u);
        for (const auto& i : page->pending) pending.push_back(*i.session_id);
        for (const auto& i : page->failed) failed.push_back(*i.session_id);
        // The two positions advance separately by what was received. After the first page they are
        // 100 and 5, so the failed list is finished while the pending one goes on.
        from.pending += page->pending.size();
        from.failed += page->failed.size();
    }
    std::vector<std::string> want;
    for (int i = 0; i < 240; ++i) want.push_back("p" + std::to_string(i));
    // Comparing whole vectors catches a repeated item, a gap at a page border and a wrong order at
    // once.
    EXPECT_EQ(pending, want);
    EXPECT_EQ(failed, (std::vector<std::string>{"f4", "f3", "f2", "f1", "f0"}));

    // Past the end of both lists: nothing, and the totals still.
    auto beyond = qm::get_all_items(queue, 100, {1000, 1000});
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_TRUE(beyond->pending.empty() && beyond->failed.empty());
    EXPECT_EQ(beyond->pending_total, 240u);

    // Position 239 is the last of the 240 pending items, and the failed list is read from its
    // beginning, so one call shows that the positions are independent.
    auto first = qm::get_all_items(queue, 1, {239, 0});
    ASSERT_TRUE(first) << first.error();
    const auto j = upload_queue::to_json(*first);
    EXPECT_EQ(j["pending"][0]["session_id"], "p239");
    EXPECT_EQ(j["pending"][0]["project_name"], "alpha");
    // p239 starts 239 seconds, or 3 minutes 59, after the base time 08:00:00. The stored
    // milliseconds appear in the JSON as UTC text without a fraction.
    EXPECT_EQ(j["pending"][0]["session_start_time"], "2025-12-15T08:03:59Z");
    EXPECT_EQ(j["failed"][0]["project_name"], "beta");
    EXPECT_EQ(j["failed"][0]["session_start_time"], "2025-12-15T08:00:00Z");
}
