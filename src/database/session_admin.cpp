/*
 * Looks up one session's provider and file path, and empties the session tables while keeping
 * rated sessions as rows to be processed anew. Both entry points hold the store's connection lock
 * until they return, and pass the first failure to the caller. The clearing counts through a
 * shared helper inside its own transaction, before it deletes.
 */
#include "database/session_admin.hpp"

#include "database/sqlite_util.hpp"

namespace korvel::database {
namespace {

Result<std::int64_t> count_rows(sqlite3* db, const char* sql) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::move(st).take_error();
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    // An aggregate COUNT yields one row even over an empty table, so this only covers a statement
    // that returns none.
    if (!*row) return std::int64_t{0};
    return st->i64(0);
}

}  // namespace

Result<std::optional<RecordedFile>> get_session_file(Store& store, const std::string& session_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(), "SELECT provider, file_path FROM agent_sessions WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(session_id));
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    // An unknown session is a success holding an empty optional, so callers can tell it from a
    // failed read.
    if (!*row) return std::optional<RecordedFile>();
    auto provider = st->text(0);
    if (!provider) return std::move(provider).take_error();
    auto path = st->text(1);
    if (!path) return std::move(path).take_error();
    return std::optional<RecordedFile>(RecordedFile{std::move(provider).value(), std::move(path).value()});
}

Result<ClearedCounts> clear_all_sessions(Store& store) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();
    Transaction txn(db);
    KORVEL_TRY(txn.begin());
    ClearedCounts c;
    // Counted before the deletes, since afterwards the rows are gone. With five sessions of which
    // two are rated, sessions is 3 and kept is 2.
    KORVEL_TRY_ASSIGN(c.metrics, count_rows(db, "SELECT COUNT(*) as count FROM session_metrics"));
    KORVEL_TRY_ASSIGN(c.sessions, count_rows(db, "SELECT COUNT(*) as count FROM agent_sessions WHERE session_id NOT IN "
                                                 "(SELECT session_id FROM session_assessments)"));
    KORVEL_TRY_ASSIGN(c.kept, count_rows(db, "SELECT COUNT(*) as count FROM agent_sessions WHERE session_id IN "
                                             "(SELECT session_id FROM session_assessments)"));
    KORVEL_TRY(exec_sql(db, "DELETE FROM session_metrics"));
    // A rating is the user's own and in no transcript: its session keeps its
    // row, loses what was worked out from the file and is read again.
    KORVEL_TRY(exec_sql(db, "DELETE FROM agent_sessions WHERE session_id NOT IN (SELECT session_id FROM session_assessments)"));
    // No WHERE is needed: the delete above left only rated sessions, so this resets exactly the
    // rows counted as kept.
    KORVEL_TRY(exec_sql(db,
                        "UPDATE agent_sessions SET file_mtime_ns = NULL, processing_status = 'pending', processed_at = NULL, "
                        "core_metrics_status = 'pending', core_metrics_processed_at = NULL, ai_model_summary = NULL, "
                        "ai_model_quality_score = NULL, ai_model_metadata = NULL, ai_model_phase_analysis = NULL"));
    // And the rescan reads every file, not what the last scan took from it.
    KORVEL_TRY(exec_sql(db, "DELETE FROM history_scan_files"));
    KORVEL_TRY(txn.commit());
    return c;
}

}  // namespace korvel::database
