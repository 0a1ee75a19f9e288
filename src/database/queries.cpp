/*
 * Serves the session store's reads and writes for the upload queue, ratings, metrics and projects.
 * Functions that take a Store first obtain its open connection and keep hold of it until they
 * return, while the helpers taking a raw handle rely on their caller for that. Rows pass from a
 * Stmt through RowReader into structs by column position, so each SELECT list and its field chain
 * must change together. Queue state lives in two columns: synced_to_server is 0 for waiting, 1 for
 * uploaded and 2 for taken out, and a non-null sync_failed_reason marks a failure.
 */
#include "database/queries.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "settings.hpp"
#include "util/ids.hpp"
#include "database/sqlite_util.hpp"
#include "logging.hpp"

namespace korvel::database {
namespace {

// The logger's result is dropped on purpose, so a log that cannot be written does not fail the
// database work it reports.
void db_log(const char* level, const std::string& message) {
    (void)logging::log_provider_event("database", level, message);
}

// Reads a row's columns in order into typed fields, keeping the first error.
class RowReader {
public:
    // Keeps a reference to the statement and starts at column 0, so it serves one row only: build
    // a new reader after each step, and keep the statement alive while it is used.
    explicit RowReader(const Stmt& st) : st_(st) {}
    // The field's type picks the getter, so making a struct field optional also changes how its
    // column is read. The column number advances even when a read fails, which keeps the later
    // fields lined up.
    RowReader& operator()(std::string& out) { return take(st_.text(col_++), out); }
    RowReader& operator()(std::optional<std::string>& out) { return take(st_.opt_text(col_++), out); }
    RowReader& operator()(std::int64_t& out) { return take(st_.i64(col_++), out); }
    RowReader& operator()(std::optional<std::int64_t>& out) { return take(st_.opt_i64(col_++), out); }
    RowReader& operator()(std::optional<double>& out) { return take(st_.opt_f64(col_++), out); }
    const std::optional<std::string>& error() const { return error_; }

private:
    // On failure the field keeps the value it had and the chain goes on, so callers must look at
    // error() before they use the item.
    template <class T>
    RowReader& take(Result<T> r, T& out) {
        if (!r) {
            // Later errors are ignored, so the one reported is from the leftmost column that
            // failed.
            if (!error_) error_ = r.error();
        } else {
            out = std::move(r).value();
        }
        return *this;
    }
    const Stmt& st_;
    int col_ = 0;
    std::optional<std::string> error_;
};

// Runs a query whose parameters `bind` sets and maps every row.
template <class T, class Bind, class Map>
Result<std::vector<T>> query_bound(sqlite3* db, const std::string& sql, Bind bind, Map map) {
    // Parameters are set once, before the first step. A failed step or an unreadable column fails
    // the whole query, and the rows gathered so far are dropped with it, so a caller never gets a
    // partial list.
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::move(st).take_error();
    bind(*st);
    std::vector<T> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).take_error();
        // A step that yields false is the end of the rows; a query without matches therefore
        // returns an empty vector, not an error.
        if (!*row) break;
        T item;
        RowReader r(*st);
        map(r, item);
        if (r.error()) return err(*r.error());
        out.push_back(std::move(item));
    }
    return out;
}

// Runs a query without parameters and maps every row.
template <class T, class Map>
Result<std::vector<T>> query_all(sqlite3* db, const char* sql, Map map) {
    return query_bound<T>(db, sql, [](Stmt&) {}, std::move(map));
}

// A project's last activity is its newest session's end (its start while
// it has none), whichever road recorded it and whatever was deleted since;
// the row's own stamp only for a project without such a session. A time
// that is no integer is none.
constexpr const char* kProjectSelect =
    "SELECT p.id, p.name, p.github_repo, p.cwd, p.type, p.created_at, "
    "COALESCE(MAX(CASE WHEN typeof(s.session_end_time) = 'integer' THEN s.session_end_time "
    "WHEN typeof(s.session_start_time) = 'integer' THEN s.session_start_time END), p.updated_at) AS updated_at, "
    "COUNT(s.id) as session_count FROM projects p LEFT JOIN agent_sessions s ON p.id = s.project_id ";

// Follows the column order of kProjectSelect. The updated_at read here is the computed last
// activity, not necessarily the stamp stored in the row.
void map_project(RowReader& r, ProjectWithCount& p) {
    r(p.id)(p.name)(p.github_repo)(p.cwd)(p.project_type)(p.created_at)(p.updated_at)(p.session_count);
}

// One row of upload_counts. `ready` is what counts as pending for a provider that uploads
// everything, `done` for one that uploads metrics only.
struct ProviderCounts {
    std::string provider;
    std::int64_t ready = 0, done = 0, failed = 0;
};

// Reads the counts the triggers keep instead of counting sessions, so the cost grows with the
// number of providers and not with the number of sessions.
Result<std::vector<ProviderCounts>> provider_counts(sqlite3* db) {
    return query_all<ProviderCounts>(db, "SELECT provider, ready, done, failed FROM upload_counts ORDER BY provider",
                                     [](RowReader& r, ProviderCounts& c) { r(c.provider)(c.ready)(c.done)(c.failed); });
}

// Which providers upload what, by their settings as they are now; a
// provider whose settings cannot be read uploads nothing.
struct UploadModes {
    // A provider's row puts it in one list at most; a provider in neither contributes nothing to
    // the queue or to the pending count.
    std::vector<std::string> everything, metrics_done;
};

// Loads the settings anew on each call, so a changed sync mode takes effect at the next query.
// Only providers with a row in upload_counts are considered; the sessions of another one would not
// be listed.
UploadModes upload_modes(const std::vector<ProviderCounts>& providers) {
    UploadModes m;
    for (const auto& p : providers) {
        auto cfg = config::load_provider_config(p.provider);
        if (!cfg) continue;
        switch (sync_mode_of(cfg->syncMode)) {
            case SyncMode::TranscriptAndMetrics: m.everything.push_back(p.provider); break;
            case SyncMode::MetricsOnly: m.metrics_done.push_back(p.provider); break;
            case SyncMode::Nothing: break;
        }
    }
    return m;
}

// Gives "(?, ?, ?)" for 3 and "()" for 0. SQLite accepts the empty list and matches nothing with
// it, so a mode without providers needs no special case.
std::string placeholders(std::size_t n) {
    std::string s = "(";
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s + ")";
}

// The terms of agent_sessions_ready_created_idx, which the lists name: the
// planner would take the index on synced_to_server and sort every
// unsynced row for a page of them.
constexpr const char* kReady =
    "synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL "
    "AND sync_failed_reason IS NULL";

// SQLite's LIMIT: a negative one is none.
std::int64_t sql_limit(std::optional<std::size_t> limit) {
    // Capped before the cast, since a size above INT64_MAX would turn negative and so lift the
    // limit. A limit of 0 stays 0 and returns no rows.
    return limit ? static_cast<std::int64_t>(std::min<std::size_t>(*limit, INT64_MAX)) : -1;
}

// Capped for the same reason: SQLite treats a negative OFFSET as zero, which would return the
// first page again.
std::int64_t sql_offset(std::size_t offset) { return static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX)); }

}  // namespace

// Lists the queue oldest first. A provider that uploads everything offers each ready session, and
// a metrics-only provider just those whose core metrics are completed; a missing metrics status
// counts as pending and holds the session back.
Result<std::vector<UnsyncedSession>> get_unsynced_sessions(Store& store, std::optional<std::size_t> limit,
                                                           std::size_t offset) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto providers = provider_counts(lk->db());
    if (!providers) return std::move(providers).take_error();
    const UploadModes modes = upload_modes(*providers);
    // INDEXED BY makes SQLite refuse the statement when the index is missing or cannot serve the
    // WHERE clause, instead of choosing another plan. The terms in kReady and the index definition
    // must therefore change together.
    const std::string sql =
        "SELECT id, provider, project_name, session_id, file_name, file_path, file_size, cwd, session_start_time, "
        "session_end_time FROM agent_sessions INDEXED BY agent_sessions_ready_created_idx WHERE " +
        std::string(kReady) + " AND (provider IN " +
        placeholders(modes.everything.size()) + " OR (provider IN " + placeholders(modes.metrics_done.size()) +
        " AND COALESCE(core_metrics_status, 'pending') = 'completed')) ORDER BY created_at ASC LIMIT ? OFFSET ?";
    return query_bound<UnsyncedSession>(
        lk->db(), sql,
        [&](Stmt& st) {
            // Bind order follows the placeholders in the text: full providers, metrics-only
            // providers, LIMIT, OFFSET. With two of the first and one of the second these are
            // parameters 1-2, 3, 4 and 5.
            int i = 1;
            for (const auto& p : modes.everything) st.bind(i++, std::string_view(p));
            for (const auto& p : modes.metrics_done) st.bind(i++, std::string_view(p));
            st.bind(i++, sql_limit(limit));
            st.bind(i, sql_offset(offset));
        },
        [](RowReader& r, UnsyncedSession& s) {
            r(s.id)(s.provider)(s.project_name)(s.session_id)(s.file_name)(s.file_path)(s.file_size)(s.cwd)(
                s.session_start_time)(s.session_end_time);
        });
}

// Sums the kept counts under the current modes. Say a full provider has ready 5, done 3, failed 1,
// a metrics-only one has ready 4, done 2, failed 0, and one that uploads nothing has ready 7,
// failed 2: pending is 5 + 2 = 7 and failed is 1 + 0 + 2 = 3.
Result<UploadCounts> get_upload_counts(Store& store) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto providers = provider_counts(lk->db());
    if (!providers) return std::move(providers).take_error();
    const UploadModes modes = upload_modes(*providers);
    auto in = [](const std::vector<std::string>& v, const std::string& p) {
        return std::find(v.begin(), v.end(), p) != v.end();
    };
    // A count below zero adds nothing; cast directly to unsigned it would become a huge total.
    auto positive = [](std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; };
    UploadCounts c;
    for (const auto& p : *providers) {
        if (in(modes.everything, p.provider)) c.pending += positive(p.ready);
        else if (in(modes.metrics_done, p.provider)) c.pending += positive(p.done);
        // Failures count whatever the mode, which agrees with get_failed_sessions: that list does
        // not look at the mode either.
        c.failed += positive(p.failed);
    }
    return c;
}

namespace {

// Also clears an earlier failure, so an uploaded session leaves the failed list in the same
// statement.
constexpr const char* kMarkSynced =
    "UPDATE agent_sessions SET synced_to_server = 1, synced_at = ?, server_session_id = NULL, "
    "sync_failed_reason = NULL WHERE session_id = ?";

// Needs the caller to hold the connection. An update that matches no row still succeeds, but the
// caller has already found the row through its fingerprint.
Status mark_synced_locked(sqlite3* db, std::int64_t now, const std::string& session_id) {
    auto st = Stmt::prepare(db, kMarkSynced);
    if (!st) return std::move(st).take_error();
    st->bind(1, now).bind(2, std::string_view(session_id));
    if (auto r = st->run(); !r) return r;
    db_log("INFO", "✓ Marked session " + session_id + " as synced");
    return {};
}

// Every column an upload sends or a writer changes, with the session's
// ratings and metrics rows, as one text. The sync columns are left out.
constexpr const char* kFingerprint =
    "SELECT json_array(a.id, a.file_size, a.file_hash, a.session_start_time, a.session_end_time, a.duration_ms, "
    "a.processing_status, a.queued_at, a.processed_at, a.core_metrics_status, a.core_metrics_processed_at, "
    "a.assessment_status, a.assessment_completed_at, a.ai_model_summary, a.ai_model_quality_score, "
    "a.ai_model_metadata, a.ai_model_phase_analysis, a.git_branch, a.first_commit_hash, a.latest_commit_hash, "
    "a.cwd, a.project_name, a.file_name, a.file_path, a.provider, "
    "(SELECT json_group_array(json_array(r.id, r.rating)) FROM session_assessments r "
    "WHERE r.session_id = a.session_id), "
    "(SELECT json_group_array(json_array(m.id, m.created_at, m.timestamp, m.response_latency_ms, "
    "m.task_completion_time_ms, m.performance_total_responses, m.read_write_ratio, m.input_clarity_score, "
    "m.read_operations, m.write_operations, m.total_user_messages, m.error_count, m.error_types, "
    "m.last_error_message, m.recovery_attempts, m.fatal_errors, m.interruption_rate, m.session_length_minutes, "
    "m.total_interruptions, m.engagement_total_responses, m.task_success_rate, m.iteration_count, "
    "m.process_quality_score, m.used_plan_mode, m.used_todo_tracking, m.over_top_affirmations, "
    "m.successful_operations, m.total_operations, m.exit_plan_mode_count, m.todo_write_count, "
    "m.over_top_affirmations_phrases, m.improvement_tips, m.custom_metrics, m.git_total_files_changed, "
    "m.git_lines_added, m.git_lines_removed, m.git_lines_modified, m.git_net_lines_changed, "
    "m.git_lines_read_per_line_changed, m.git_reads_per_file_changed, m.git_lines_changed_per_minute, "
    "m.git_lines_changed_per_tool_use, m.total_lines_read, m.total_input_tokens, m.total_output_tokens, "
    "m.total_cache_created, m.total_cache_read, m.context_length, m.context_window_size, "
    "m.context_utilization_percent, m.compact_event_count, m.compact_event_steps, m.messages_until_first_compact, "
    "m.avg_tokens_per_message, m.context_improvement_tips)) FROM session_metrics m "
    "WHERE m.session_id = a.session_id)) FROM agent_sessions a WHERE a.session_id = ?";

// Returns nothing when the session does not exist. The columns are listed by hand in kFingerprint,
// so a new column that is uploaded must be added there, or a change to it goes unnoticed by the
// functions that compare fingerprints.
Result<std::optional<std::string>> fingerprint_locked(sqlite3* db, const std::string& session_id) {
    auto st = Stmt::prepare(db, kFingerprint);
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<std::string>();
    auto t = st->text(0);
    if (!t) return std::move(t).take_error();
    return std::optional<std::string>(std::move(t).value());
}

}  // namespace

// The text to keep while a session is being uploaded and to hand to the functions ending in
// _if_unchanged afterwards.
Result<std::optional<std::string>> get_session_fingerprint(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    return fingerprint_locked(lk->db(), session_id);
}

// Compares and marks while holding the connection throughout, so no other user of that lock can
// change the row in between. If the fingerprint was taken at file_size 100 and the file has since
// been recorded at 150, the texts differ, false is returned and the session keeps its queue state
// for a later upload.
Result<bool> mark_session_synced_if_unchanged(Store& store, const std::string& session_id,
                                              const std::string& fingerprint) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto now = fingerprint_locked(lk->db(), session_id);
    if (!now) return std::move(now).take_error();
    // A session deleted in the meantime is treated like a changed one: false, with nothing
    // written.
    if (!*now || **now != fingerprint) return false;
    KORVEL_TRY(mark_synced_locked(lk->db(), store.now_millis(), session_id));
    return true;
}

namespace {
// Touches only the reason. That alone takes the session out of the queue, as kReady asks for a
// null reason, while synced_to_server keeps its value.
Status mark_failed_locked(sqlite3* db, const std::string& session_id, const std::string& reason) {
    auto st = Stmt::prepare(db, "UPDATE agent_sessions SET sync_failed_reason = ? WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(reason)).bind(2, std::string_view(session_id));
    if (auto r = st->run(); !r) return r;
    db_log("INFO", "✗ Marked session " + session_id + " as sync failed: " + reason);
    return {};
}
}  // namespace

// Marks the failure whatever has happened to the row since; the variant below first checks that it
// is still the same.
Status mark_session_sync_failed(Store& store, const std::string& session_id, const std::string& reason) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    return mark_failed_locked(lk->db(), session_id, reason);
}

// A failure applies to the content that was sent. If the session has changed since its fingerprint
// was taken, false is returned and no reason is recorded, so the new content can still be tried.
Result<bool> mark_session_sync_failed_if_unchanged(Store& store, const std::string& session_id,
                                                   const std::string& reason, const std::string& fingerprint) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto now = fingerprint_locked(lk->db(), session_id);
    if (!now) return std::move(now).take_error();
    if (!*now || **now != fingerprint) return false;
    KORVEL_TRY(mark_failed_locked(lk->db(), session_id, reason));
    return true;
}

// An empty result means there is no such session, which is different from a session that is not
// synced.
Result<std::optional<SyncState>> get_session_sync_state(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(),
                            "SELECT COALESCE(synced_to_server, 0), sync_failed_reason IS NOT NULL, "
                            "COALESCE(file_size, 0) FROM agent_sessions WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<SyncState>();
    SyncState s;
    std::optional<std::int64_t> v;
    KORVEL_TRY_ASSIGN(v, st->opt_i64(0));
    // Any value but 0 counts as synced here, so a session taken out of the queue (2) reports true
    // just like an uploaded one (1).
    s.synced = v.value_or(0) != 0;
    KORVEL_TRY_ASSIGN(v, st->opt_i64(1));
    s.failed = v.value_or(0) != 0;
    KORVEL_TRY_ASSIGN(v, st->opt_i64(2));
    s.file_size = v.value_or(0);
    return std::optional<SyncState>(s);
}

// Newest first, the reverse of the upload queue, with the same paging: no limit returns all rows
// from the offset on.
Result<std::vector<FailedSession>> get_failed_sessions(Store& store, std::optional<std::size_t> limit,
                                                       std::size_t offset) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    return query_bound<FailedSession>(
        lk->db(),
        "SELECT id, provider, project_name, session_id, file_name, file_path, file_size, cwd, sync_failed_reason, "
        "session_start_time FROM agent_sessions WHERE sync_failed_reason IS NOT NULL ORDER BY created_at DESC "
        "LIMIT ? OFFSET ?",
        [&](Stmt& st) { st.bind(1, sql_limit(limit)).bind(2, sql_offset(offset)); },
        [](RowReader& r, FailedSession& s) {
            r(s.id)(s.provider)(s.project_name)(s.session_id)(s.file_name)(s.file_path)(s.file_size)(s.cwd)(
                s.sync_failed_reason)(s.session_start_time);
        });
}

namespace {

// Runs `sql` (binding the id when given) and returns the rows changed.
Result<int> change(sqlite3* db, const char* sql, const std::string* id) {
    // Pass a null id for a statement without parameters; otherwise the id is bound to the first
    // and only one.
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::move(st).take_error();
    if (id) st->bind(1, std::string_view(*id));
    KORVEL_TRY(st->run());
    // SQLite reports the count of the latest finished change on this connection, so it must be
    // read before another statement runs there.
    return sqlite3_changes(db);
}

// Obtains the connection and keeps it until the count is read, so a change made by another holder
// cannot replace it.
Result<int> change_one(Store& store, const char* sql, const std::string* id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    return change(lk->db(), sql, id);
}

}  // namespace

// State 2 fails the synced_to_server = 0 term of kReady, and the cleared reason removes the
// session from the failed list too. The id is the row's own, not the session_id. A result of 0
// means no row has it.
Result<int> take_out_of_queue_by_row_id(Store& store, const std::string& row_id) {
    return change_one(store,
                      "UPDATE agent_sessions SET synced_to_server = 2, sync_failed_reason = NULL WHERE id = ?",
                      &row_id);
}

// Gives up on every failed session at once, across all providers; 0 just means that none had
// failed.
Result<int> take_failed_out_of_queue(Store& store) {
    return change_one(store,
                      "UPDATE agent_sessions SET synced_to_server = 2, sync_failed_reason = NULL "
                      "WHERE sync_failed_reason IS NOT NULL",
                      nullptr);
}

// Puts one failed session back in the queue. The test on the reason keeps a session that was
// uploaded without failure from being reset to 0 and sent again; for such a row the result is 0.
Result<int> clear_sync_failure(Store& store, const std::string& row_id) {
    return change_one(store,
                      "UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 "
                      "WHERE id = ? AND sync_failed_reason IS NOT NULL",
                      &row_id);
}

// The same retry for every failed session, whichever provider recorded it.
Result<int> clear_all_sync_failures(Store& store) {
    return change_one(store,
                      "UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 "
                      "WHERE sync_failed_reason IS NOT NULL",
                      nullptr);
}

// Goes by session_id and leaves sessions in state 2 alone, so one taken out stays out. IS NOT also
// works on NULL: with <> a null synced_to_server would compare as NULL and the row would be
// skipped.
Result<int> clear_session_sync_failure(Store& store, const std::string& session_id) {
    return change_one(store,
                      "UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 "
                      "WHERE session_id = ? AND sync_failed_reason IS NOT NULL AND synced_to_server IS NOT 2",
                      &session_id);
}

Result<std::vector<ProjectWithCount>> get_all_projects(Store& store) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    // ORDER BY updated_at means the computed column, so projects sort by their last session
    // activity, and p.id settles ties into a stable order. The LEFT JOIN keeps projects without
    // sessions, whose COUNT(s.id) is 0.
    std::string sql = std::string(kProjectSelect) + "GROUP BY p.id ORDER BY updated_at DESC, p.id";
    return query_all<ProjectWithCount>(lk->db(), sql.c_str(), map_project);
}

// Only a failure to get the connection is returned as an error. A query or row that cannot be read
// gives the same empty result as an unknown id.
Result<std::optional<ProjectWithCount>> get_project_by_id(Store& store, const std::string& project_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    // The GROUP BY matters even for one project: an aggregate without it returns a row of nulls
    // when nothing matches, and an unknown id would not come back as no row.
    std::string sql = std::string(kProjectSelect) + "WHERE p.id = ? GROUP BY p.id";
    auto st = Stmt::prepare(lk->db(), sql);
    if (!st) return std::optional<ProjectWithCount>();
    st->bind(1, std::string_view(project_id));
    auto row = st->step();
    if (!row || !*row) return std::optional<ProjectWithCount>();
    ProjectWithCount p;
    RowReader r(*st);
    map_project(r, p);
    if (r.error()) return std::optional<ProjectWithCount>();
    return std::optional<ProjectWithCount>(std::move(p));
}

// Stores the rating in the session's assessment, creating one if needed, then marks the session as
// rated and due for upload, and announces the change last.
Status quick_rate_session(Store& store, const std::string& session_id, const std::string& rating) {
    db_log("INFO", "Quick rating session " + session_id + " with " + rating);
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();
    std::int64_t now = store.now_millis();

    std::optional<std::string> existing;
    if (auto sel = Stmt::prepare(db, "SELECT id FROM session_assessments WHERE session_id = ?")) {
        sel->bind(1, std::string_view(session_id));
        if (auto row = sel->step(); row && *row)
            if (auto id = sel->text(0)) existing = std::move(id).value();
    }
    db_log("DEBUG", "Existing assessment: " + (existing ? "Some(\"" + *existing + "\")" : std::string("None")));

    if (!existing) {
        std::string id = ids::new_uuid_v4();
        std::string provider;
        {
            auto sel = Stmt::prepare(db, "SELECT provider FROM agent_sessions WHERE session_id = ?");
            if (!sel) return std::move(sel).take_error();
            sel->bind(1, std::string_view(session_id));
            auto row = sel->step();
            if (!row) return std::move(row).take_error();
            // A session that does not exist ends here, before any assessment is inserted for it.
            if (!*row) return err(kNoRows);
            auto p = sel->text(0);
            if (!p) return std::move(p).take_error();
            provider = std::move(p).value();
        }
        // The assessment starts with an empty JSON object as its responses, and `now` is both its
        // completion and its creation time.
        auto ins = Stmt::prepare(db,
                                 "INSERT INTO session_assessments (id, session_id, provider, responses, rating, "
                                 "completed_at, created_at) VALUES (?, ?, ?, '{}', ?, ?, ?)");
        if (!ins) return std::move(ins).take_error();
        ins->bind(1, std::string_view(id))
            .bind(2, std::string_view(session_id))
            .bind(3, std::string_view(provider))
            .bind(4, std::string_view(rating))
            .bind(5, now)
            .bind(6, now);
        if (auto r = ins->run(); !r) return r;
        db_log("INFO", "✓ Created rating for session " + session_id + ": " + rating);
    } else {
        // Changes the rating alone, so the responses and times of an existing assessment are kept.
        auto upd = Stmt::prepare(db, "UPDATE session_assessments SET rating = ? WHERE id = ?");
        if (!upd) return std::move(upd).take_error();
        upd->bind(1, std::string_view(rating)).bind(2, std::string_view(*existing));
        if (auto r = upd->run(); !r) return r;
        db_log("DEBUG", "↻ Updated rating for session " + session_id + ": " + rating);
    }

    // Sends an uploaded session back to the queue so that its new rating is uploaded: 1 becomes 0,
    // 0 stays 0, and NULL falls to ELSE and becomes 0. A session taken out stays at 2.
    auto mark = Stmt::prepare(db,
                              "UPDATE agent_sessions SET assessment_status = 'rating_only', assessment_completed_at = ?, "
                              "synced_to_server = CASE synced_to_server WHEN 2 THEN 2 ELSE 0 END WHERE session_id = ?");
    if (!mark) return std::move(mark).take_error();
    mark->bind(1, now).bind(2, std::string_view(session_id));
    if (auto r = mark->run(); !r) return r;
    // Reached only when all the writes succeeded; each failure above returns first, so listeners
    // hear of no rating that was not stored.
    store.emit_store_event("session-updated", session_id);
    return {};
}

// An unrated session is an empty result, whether it has no assessment at all or one whose rating
// is null.
Result<std::optional<std::string>> get_session_rating(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(), "SELECT rating FROM session_assessments WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    // The type is asked before the text is read, because SQLite leaves a column's type undefined
    // once its value has been converted.
    if (!*row || sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return std::optional<std::string>();
    auto t = st->text(0);
    if (!t) return std::move(t).take_error();
    return std::optional<std::string>(std::move(t).value());
}

// False for an unknown session and for a null flag, so false does not prove that the session
// exists.
Result<bool> is_session_recorded_from_history(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(), "SELECT recorded_from_history FROM agent_sessions WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return false;
    auto v = st->opt_i64(0);
    if (!v) return std::move(v).take_error();
    return v->value_or(0) != 0;
}

Result<std::optional<FullSessionRecord>> get_full_session_by_id(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    // COALESCE supplies the starting status where the row has none: 'pending' for processing and
    // core metrics, 'not_started' for the assessment. Callers thus see a status and not a null.
    auto st = Stmt::prepare(
        lk->db(),
        "SELECT session_id, provider, project_name, file_name, file_path, file_size, session_start_time, "
        "session_end_time, duration_ms, COALESCE(processing_status, 'pending') as processing_status, queued_at, "
        "processed_at, COALESCE(core_metrics_status, 'pending') as core_metrics_status, core_metrics_processed_at, "
        "COALESCE(assessment_status, 'not_started') as assessment_status, assessment_completed_at, ai_model_summary, "
        "ai_model_quality_score, ai_model_metadata, ai_model_phase_analysis, git_branch, first_commit_hash, "
        "latest_commit_hash FROM agent_sessions WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<FullSessionRecord>();
    FullSessionRecord s;
    RowReader r(*st);
    // Must name the fields in exactly the SELECT's order. Many neighbours share a type, so two
    // swapped fields would compile and silently exchange their values.
    r(s.session_id)(s.provider)(s.project_name)(s.file_name)(s.file_path)(s.file_size)(s.session_start_time)(
        s.session_end_time)(s.duration_ms)(s.processing_status)(s.queued_at)(s.processed_at)(s.core_metrics_status)(
        s.core_metrics_processed_at)(s.assessment_status)(s.assessment_completed_at)(s.ai_model_summary)(
        s.ai_model_quality_score)(s.ai_model_metadata)(s.ai_model_phase_analysis)(s.git_branch)(s.first_commit_hash)(
        s.latest_commit_hash);
    if (r.error()) return err(*r.error());
    return std::optional<FullSessionRecord>(std::move(s));
}

Result<std::optional<SessionMetrics>> get_session_metrics(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    // A session may have several metrics rows; the one created last is returned. The fingerprint,
    // in contrast, covers them all.
    auto st = Stmt::prepare(
        lk->db(),
        "SELECT session_id, provider, response_latency_ms, task_completion_time_ms, performance_total_responses, "
        "read_write_ratio, input_clarity_score, read_operations, write_operations, total_user_messages, error_count, "
        "error_types, last_error_message, recovery_attempts, fatal_errors, interruption_rate, session_length_minutes, "
        "total_interruptions, engagement_total_responses, task_success_rate, iteration_count, process_quality_score, "
        "used_plan_mode, used_todo_tracking, over_top_affirmations, successful_operations, total_operations, "
        "exit_plan_mode_count, todo_write_count, over_top_affirmations_phrases, improvement_tips, custom_metrics, "
        "git_total_files_changed, git_lines_added, git_lines_removed, git_lines_modified, git_net_lines_changed, "
        "git_lines_read_per_line_changed, git_reads_per_file_changed, git_lines_changed_per_minute, "
        "git_lines_changed_per_tool_use, total_lines_read, total_input_tokens, total_output_tokens, "
        "total_cache_created, total_cache_read, context_length, context_window_size, context_utilization_percent, "
        "compact_event_count, compact_event_steps, messages_until_first_compact, avg_tokens_per_message, "
        "context_improvement_tips FROM session_metrics WHERE session_id = ? ORDER BY created_at DESC LIMIT 1");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    // No metrics row gives an empty result, whether the session exists without metrics or is
    // unknown.
    if (!*row) return std::optional<SessionMetrics>();
    SessionMetrics m;
    RowReader r(*st);
    // As with the session record, position alone ties each column to its field, so insert a new
    // metric at the same place in both lists.
    r(m.session_id)(m.provider)(m.response_latency_ms)(m.task_completion_time_ms)(m.performance_total_responses)(
        m.read_write_ratio)(m.input_clarity_score)(m.read_operations)(m.write_operations)(m.total_user_messages)(
        m.error_count)(m.error_types)(m.last_error_message)(m.recovery_attempts)(m.fatal_errors)(m.interruption_rate)(
        m.session_length_minutes)(m.total_interruptions)(m.engagement_total_responses)(m.task_success_rate)(
        m.iteration_count)(m.process_quality_score)(m.used_plan_mode)(m.used_todo_tracking)(m.over_top_affirmations)(
        m.successful_operations)(m.total_operations)(m.exit_plan_mode_count)(m.todo_write_count)(
        m.over_top_affirmations_phrases)(m.improvement_tips)(m.custom_metrics)(m.git_total_files_changed)(
        m.git_lines_added)(m.git_lines_removed)(m.git_lines_modified)(m.git_net_lines_changed)(
        m.git_lines_read_per_line_changed)(m.git_reads_per_file_changed)(m.git_lines_changed_per_minute)(
        m.git_lines_changed_per_tool_use)(m.total_lines_read)(m.total_input_tokens)(m.total_output_tokens)(
        m.total_cache_created)(m.total_cache_read)(m.context_length)(m.context_window_size)(
        m.context_utilization_percent)(m.compact_event_count)(m.compact_event_steps)(m.messages_until_first_compact)(
        m.avg_tokens_per_message)(m.context_improvement_tips);
    if (r.error()) return err(*r.error());
    return std::optional<SessionMetrics>(std::move(m));
}

}  // namespace korvel::database
