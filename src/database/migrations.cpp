/*
 * Holds the schema of the session database as a numbered list of SQL scripts and brings a file up
 * to the end of that list. apply_migrations reads which versions the file has recorded, refuses
 * the file if that record disagrees with the list, and passes each version without a record to
 * run_one. That runs the script and writes its record in one transaction, so a script and its
 * record are committed together. The checksum of the script text ties the two sides: it is stored
 * when a script is applied and compared at every later start. tables_made_by runs chosen scripts
 * in a scratch database in memory and touches no file.
 */
#include "database/migrations.hpp"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "database/sqlite_util.hpp"
#include "util/digest.hpp"

namespace korvel::database {

// The scripts run in list order and later ones build on earlier ones, so new entries go at the end
// with the next number. The text of an entry is hashed byte for byte, spaces included: once a
// database has applied it, any edit makes apply_migrations refuse that database. A change of mind
// therefore becomes a new entry, as when version 23 drops indexes that versions 1 and 8 created,
// or version 20 drops a column that version 17 added and version 18 first copied to
// context_length.
const std::vector<Migration>& migrations() {
    // Some scripts depend on the order of their own steps. Versions 5 and 6 delete duplicates
    // before creating the unique index, which could not be built over them; MAX(id) compares text,
    // so of ids "a9" and "b1" for one session "b1" stays. The foreign key of version 9 needs the
    // unique index of version 5 on its parent column. Version 22 marks a row with end time 1000000
    // when created_at is 1600001, but not at 1600000. Version 24 fills upload_counts from the
    // existing rows before its triggers take over the counting.
    static const std::vector<Migration> list = {
        {1, "create_agent_sessions", R"(CREATE TABLE IF NOT EXISTS agent_sessions (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    project_name TEXT NOT NULL,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    session_start_time INTEGER,
    session_end_time INTEGER,
    duration_ms INTEGER,
    processing_status TEXT DEFAULT 'pending',
    queued_at INTEGER,
    processed_at INTEGER,
    assessment_status TEXT DEFAULT 'not_started',
    assessment_completed_at INTEGER,
    project_id TEXT,
    ai_model_summary TEXT,
    ai_model_quality_score INTEGER,
    ai_model_metadata TEXT,
    synced_to_server INTEGER DEFAULT 0,
    synced_at INTEGER,
    server_session_id TEXT,
    created_at INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS agent_sessions_provider_idx ON agent_sessions(provider);
CREATE INDEX IF NOT EXISTS agent_sessions_session_idx ON agent_sessions(session_id);
CREATE INDEX IF NOT EXISTS agent_sessions_created_at_idx ON agent_sessions(created_at);
CREATE INDEX IF NOT EXISTS agent_sessions_sync_idx ON agent_sessions(synced_to_server);
)"},
        {2, "create_session_metrics", R"(CREATE TABLE IF NOT EXISTS session_metrics (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    response_latency_ms REAL,
    task_completion_time_ms REAL,
    performance_total_responses INTEGER,
    read_write_ratio REAL,
    input_clarity_score REAL,
    read_operations INTEGER,
    write_operations INTEGER,
    total_user_messages INTEGER,
    error_count INTEGER,
    error_types TEXT,
    last_error_message TEXT,
    recovery_attempts INTEGER,
    fatal_errors INTEGER,
    interruption_rate REAL,
    session_length_minutes REAL,
    total_interruptions INTEGER,
    engagement_total_responses INTEGER,
    task_success_rate REAL,
    iteration_count INTEGER,
    process_quality_score REAL,
    used_plan_mode INTEGER,
    used_todo_tracking INTEGER,
    over_top_affirmations INTEGER,
    successful_operations INTEGER,
    total_operations INTEGER,
    exit_plan_mode_count INTEGER,
    todo_write_count INTEGER,
    over_top_affirmations_phrases TEXT,
    improvement_tips TEXT,
    custom_metrics TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS session_metrics_session_idx ON session_metrics(session_id);
CREATE INDEX IF NOT EXISTS session_metrics_provider_idx ON session_metrics(provider);
)"},
        {3, "add_cwd_column", R"(ALTER TABLE agent_sessions ADD COLUMN cwd TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_cwd_idx ON agent_sessions(cwd);
)"},
        {4, "add_sync_failed_reason", R"(ALTER TABLE agent_sessions ADD COLUMN sync_failed_reason TEXT;
)"},
        {5, "unique_session_id", R"(DELETE FROM agent_sessions
WHERE id NOT IN (SELECT MAX(id) FROM agent_sessions GROUP BY session_id);
CREATE UNIQUE INDEX IF NOT EXISTS agent_sessions_session_id_unique ON agent_sessions(session_id);
)"},
        {6, "unique_session_metrics", R"(DELETE FROM session_metrics
WHERE id NOT IN (SELECT MAX(id) FROM session_metrics GROUP BY session_id);
CREATE UNIQUE INDEX IF NOT EXISTS session_metrics_session_id_unique ON session_metrics(session_id);
)"},
        {7, "create_projects", R"(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    github_repo TEXT,
    cwd TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS projects_name_idx ON projects(name);
CREATE INDEX IF NOT EXISTS projects_type_idx ON projects(type);
CREATE INDEX IF NOT EXISTS projects_updated_at_idx ON projects(updated_at);
)"},
        // The link is kept by the store; SQLite cannot add a constraint to an existing column.
        {8, "add_project_foreign_key", R"(CREATE INDEX IF NOT EXISTS agent_sessions_project_id_idx ON agent_sessions(project_id);
)"},
        {9, "create_session_assessments", R"(CREATE TABLE IF NOT EXISTS session_assessments (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    responses TEXT NOT NULL,
    survey_type TEXT,
    duration_seconds REAL,
    rating TEXT,
    completed_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch() * 1000),
    FOREIGN KEY (session_id) REFERENCES agent_sessions(session_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS session_assessments_session_idx ON session_assessments(session_id);
CREATE INDEX IF NOT EXISTS session_assessments_provider_idx ON session_assessments(provider);
CREATE INDEX IF NOT EXISTS session_assessments_completed_at_idx ON session_assessments(completed_at);
CREATE INDEX IF NOT EXISTS session_assessments_rating_idx ON session_assessments(rating);
)"},
        {10, "add_phase_analysis", R"(ALTER TABLE agent_sessions ADD COLUMN ai_model_phase_analysis TEXT;
)"},
        {11, "add_core_metrics_tracking", R"(ALTER TABLE agent_sessions ADD COLUMN core_metrics_status TEXT DEFAULT 'pending';
ALTER TABLE agent_sessions ADD COLUMN core_metrics_processed_at INTEGER;
CREATE INDEX IF NOT EXISTS agent_sessions_core_metrics_idx ON agent_sessions(core_metrics_status);
)"},
        {12, "add_category_improvement_tips", R"(ALTER TABLE session_metrics ADD COLUMN usage_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN error_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN engagement_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN quality_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN performance_improvement_tips TEXT;
UPDATE session_metrics SET quality_improvement_tips = improvement_tips WHERE improvement_tips IS NOT NULL;
)"},
        {13, "add_file_hash", R"(ALTER TABLE agent_sessions ADD COLUMN file_hash TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_file_hash_idx ON agent_sessions(file_hash);
)"},
        {14, "add_git_tracking", R"(ALTER TABLE agent_sessions ADD COLUMN git_branch TEXT;
ALTER TABLE agent_sessions ADD COLUMN first_commit_hash TEXT;
ALTER TABLE agent_sessions ADD COLUMN latest_commit_hash TEXT;
CREATE INDEX IF NOT EXISTS agent_sessions_git_branch_idx ON agent_sessions(git_branch);
)"},
        {15, "add_git_diff_metrics", R"(ALTER TABLE session_metrics ADD COLUMN git_total_files_changed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_added INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_removed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_modified INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_net_lines_changed INTEGER;
ALTER TABLE session_metrics ADD COLUMN git_lines_read_per_line_changed REAL;
ALTER TABLE session_metrics ADD COLUMN git_reads_per_file_changed REAL;
ALTER TABLE session_metrics ADD COLUMN git_lines_changed_per_minute REAL;
ALTER TABLE session_metrics ADD COLUMN git_lines_changed_per_tool_use REAL;
ALTER TABLE session_metrics ADD COLUMN total_lines_read INTEGER;
)"},
        {16, "add_git_diff_improvement_tips", R"(ALTER TABLE session_metrics ADD COLUMN git_diff_improvement_tips TEXT;
)"},
        {17, "add_context_management_metrics", R"(ALTER TABLE session_metrics ADD COLUMN total_input_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_output_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_cache_created INTEGER;
ALTER TABLE session_metrics ADD COLUMN total_cache_read INTEGER;
ALTER TABLE session_metrics ADD COLUMN peak_context_tokens INTEGER;
ALTER TABLE session_metrics ADD COLUMN context_window_size INTEGER;
ALTER TABLE session_metrics ADD COLUMN context_utilization_percent REAL;
ALTER TABLE session_metrics ADD COLUMN compact_event_count INTEGER;
ALTER TABLE session_metrics ADD COLUMN compact_event_steps TEXT;
ALTER TABLE session_metrics ADD COLUMN messages_until_first_compact INTEGER;
ALTER TABLE session_metrics ADD COLUMN avg_tokens_per_message REAL;
ALTER TABLE session_metrics ADD COLUMN context_improvement_tips TEXT;
ALTER TABLE session_metrics ADD COLUMN per_message_tokens TEXT;
)"},
        {18, "update_context_metrics_structure", R"(ALTER TABLE session_metrics ADD COLUMN context_length INTEGER;
UPDATE session_metrics SET context_length = peak_context_tokens WHERE peak_context_tokens IS NOT NULL;
)"},
        {19, "remove_per_message_tokens", R"(ALTER TABLE session_metrics DROP COLUMN per_message_tokens;
)"},
        {20, "remove_peak_context_tokens", R"(ALTER TABLE session_metrics DROP COLUMN peak_context_tokens;
)"},
        // The session list pages by end time, overall and per provider.
        {21, "add_session_list_indexes", R"(CREATE INDEX IF NOT EXISTS agent_sessions_end_time_idx ON agent_sessions(session_end_time);
CREATE INDEX IF NOT EXISTS agent_sessions_provider_end_time_idx ON agent_sessions(provider, session_end_time);
CREATE INDEX IF NOT EXISTS agent_sessions_project_end_time_idx ON agent_sessions(project_id, session_end_time);
)"},
        // Sessions read from history are never shown the working tree as theirs.
        // Rows written before this was kept count as such when their row was
        // first written well after they had ended.
        {22, "add_recorded_from_history", R"(ALTER TABLE agent_sessions ADD COLUMN recorded_from_history INTEGER NOT NULL DEFAULT 0;
UPDATE agent_sessions SET recorded_from_history = 1 WHERE session_end_time IS NOT NULL AND created_at > session_end_time + 600000;
)"},
        // A rescan leaves a row alone while its file keeps the size and the
        // modification time it was recorded with; rows without one are read
        // once more. Indexes that another one already serves go: each is
        // written on every insert.
        {23, "add_file_mtime_drop_duplicate_indexes", R"(ALTER TABLE agent_sessions ADD COLUMN file_mtime_ns INTEGER;
DROP INDEX IF EXISTS agent_sessions_session_idx;
DROP INDEX IF EXISTS agent_sessions_provider_idx;
DROP INDEX IF EXISTS agent_sessions_project_id_idx;
)"},
        // The upload counts per provider, kept by the engine on every write
        // of a session row (the interface's included), so the status the
        // window polls is a read of a few rows, not of the whole table.
        // ready: unsynced, both times known, no failure; done: of those,
        // core metrics completed (what a metrics-only provider uploads).
        // The queue page reads the first of each list in creation order.
        {24, "add_upload_counts", R"(CREATE INDEX IF NOT EXISTS agent_sessions_ready_created_idx ON agent_sessions(created_at)
WHERE synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL;
CREATE INDEX IF NOT EXISTS agent_sessions_failed_created_idx ON agent_sessions(created_at) WHERE sync_failed_reason IS NOT NULL;
CREATE TABLE IF NOT EXISTS upload_counts (
    provider TEXT PRIMARY KEY NOT NULL,
    ready INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0
);
INSERT INTO upload_counts (provider, ready, done, failed)
SELECT provider,
    SUM(CASE WHEN synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL THEN 1 ELSE 0 END),
    SUM(CASE WHEN synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL AND COALESCE(core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END),
    SUM(CASE WHEN sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END)
FROM agent_sessions GROUP BY provider;
CREATE TRIGGER IF NOT EXISTS upload_counts_insert AFTER INSERT ON agent_sessions BEGIN
    INSERT INTO upload_counts (provider, ready, done, failed) VALUES (NEW.provider,
        CASE WHEN NEW.synced_to_server = 0 AND NEW.session_start_time IS NOT NULL AND NEW.session_end_time IS NOT NULL AND NEW.sync_failed_reason IS NULL THEN 1 ELSE 0 END,
        CASE WHEN NEW.synced_to_server = 0 AND NEW.session_start_time IS NOT NULL AND NEW.session_end_time IS NOT NULL AND NEW.sync_failed_reason IS NULL AND COALESCE(NEW.core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END,
        CASE WHEN NEW.sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END)
    ON CONFLICT (provider) DO UPDATE SET ready = ready + excluded.ready, done = done + excluded.done, failed = failed + excluded.failed;
END;
CREATE TRIGGER IF NOT EXISTS upload_counts_delete AFTER DELETE ON agent_sessions BEGIN
    UPDATE upload_counts SET
        ready = ready - CASE WHEN OLD.synced_to_server = 0 AND OLD.session_start_time IS NOT NULL AND OLD.session_end_time IS NOT NULL AND OLD.sync_failed_reason IS NULL THEN 1 ELSE 0 END,
        done = done - CASE WHEN OLD.synced_to_server = 0 AND OLD.session_start_time IS NOT NULL AND OLD.session_end_time IS NOT NULL AND OLD.sync_failed_reason IS NULL AND COALESCE(OLD.core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END,
        failed = failed - CASE WHEN OLD.sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END
    WHERE provider = OLD.provider;
END;
CREATE TRIGGER IF NOT EXISTS upload_counts_update AFTER UPDATE OF provider, synced_to_server, session_start_time, session_end_time, sync_failed_reason, core_metrics_status ON agent_sessions
WHEN OLD.provider IS NOT NEW.provider OR OLD.synced_to_server IS NOT NEW.synced_to_server
    OR (OLD.session_start_time IS NULL) != (NEW.session_start_time IS NULL) OR (OLD.session_end_time IS NULL) != (NEW.session_end_time IS NULL)
    OR (OLD.sync_failed_reason IS NULL) != (NEW.sync_failed_reason IS NULL) OR OLD.core_metrics_status IS NOT NEW.core_metrics_status
BEGIN
    UPDATE upload_counts SET
        ready = ready - CASE WHEN OLD.synced_to_server = 0 AND OLD.session_start_time IS NOT NULL AND OLD.session_end_time IS NOT NULL AND OLD.sync_failed_reason IS NULL THEN 1 ELSE 0 END,
        done = done - CASE WHEN OLD.synced_to_server = 0 AND OLD.session_start_time IS NOT NULL AND OLD.session_end_time IS NOT NULL AND OLD.sync_failed_reason IS NULL AND COALESCE(OLD.core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END,
        failed = failed - CASE WHEN OLD.sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END
    WHERE provider = OLD.provider;
    INSERT INTO upload_counts (provider, ready, done, failed) VALUES (NEW.provider,
        CASE WHEN NEW.synced_to_server = 0 AND NEW.session_start_time IS NOT NULL AND NEW.session_end_time IS NOT NULL AND NEW.sync_failed_reason IS NULL THEN 1 ELSE 0 END,
        CASE WHEN NEW.synced_to_server = 0 AND NEW.session_start_time IS NOT NULL AND NEW.session_end_time IS NOT NULL AND NEW.sync_failed_reason IS NULL AND COALESCE(NEW.core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END,
        CASE WHEN NEW.sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END)
    ON CONFLICT (provider) DO UPDATE SET ready = ready + excluded.ready, done = done + excluded.done, failed = failed + excluded.failed;
END;
)"},
        // What the history scan took from each file it read, with the
        // file's stamp then (size, modification time, device, inode): a
        // rescan answers from these rows for files that keep their stamp
        // instead of reading them again.
        {25, "create_history_scan_files", R"(CREATE TABLE IF NOT EXISTS history_scan_files (
    provider TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mtime_ns INTEGER NOT NULL,
    file_dev INTEGER NOT NULL,
    file_ino INTEGER NOT NULL,
    start_secs INTEGER,
    start_nanos INTEGER,
    end_secs INTEGER,
    end_nanos INTEGER,
    cwd TEXT,
    skipped_lines INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (provider, file_path)
);
)"},
    };
    return list;
}

// Used both for the value stored with a migration and for the one compared at the next start. A
// different digest here would make every recorded migration look changed.
std::string migration_checksum(const std::string& sql) { return digest::sha384(sql); }

namespace {

// One row of the migration table as the file holds it, before it is compared with the list.
struct Recorded {
    bool success;
    // The bytes of the blob as stored, which may include zero bytes, so it is compared as a whole
    // string and not as C text.
    std::string checksum;
};

// Reads the whole migration table into a map keyed by version. The map is ordered, so the checks
// in apply_migrations go from the lowest version up and report the lowest one that fails. A new
// database gives an empty map, which is not an error.
Result<std::map<long long, Recorded>> recorded_migrations(sqlite3* db) {
    std::string sql = std::string("SELECT version, success, checksum FROM ") + kMigrationTable + " ORDER BY version";
    auto st = Stmt::prepare_plain(db, sql);
    if (!st) return std::move(st).take_error();
    std::map<long long, Recorded> out;
    for (;;) {
        // A step has three outcomes: an error, false when the rows are used up, and true when a
        // row is ready to be read.
        auto row = st->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        sqlite3_stmt* raw = st->raw();
        // The pointer belongs to SQLite and is valid only until the next step, so the bytes are
        // copied into the map within this pass. The blob is fetched before its length, the order
        // SQLite recommends, since asking for the size in another form could convert the value.
        const void* blob = sqlite3_column_blob(raw, 2);
        int n = sqlite3_column_bytes(raw, 2);
        // SQLite returns a null pointer for an empty blob or NULL, with a length of 0. The empty
        // literal stands in for it, because a std::string must not be built from a null pointer.
        out[sqlite3_column_int64(raw, 0)] =
            Recorded{sqlite3_column_int(raw, 1) != 0, std::string(static_cast<const char*>(blob ? blob : ""), n)};
    }
    return out;
}

// Whether the version is recorded, read inside the migration's own
// transaction so that two appliers racing on one file never both run it.
Result<bool> is_recorded(sqlite3* db, int version) {
    std::string sql = std::string("SELECT 1 FROM ") + kMigrationTable + " WHERE version = ?";
    auto st = Stmt::prepare_plain(db, sql);
    if (!st) return std::move(st).take_error();
    // Widened to 64 bits for the bind; the version is passed as a parameter and not pasted into
    // the SQL.
    st->bind(1, static_cast<std::int64_t>(version));
    // True when a row came back, so the result of the step is already the answer.
    return st->step();
}

// Applies one migration in its own transaction: check the record again, run the script, write the
// record, commit. Errors up to and including that commit carry the version and description as a
// prefix. A failure before the commit returns without committing the script or its record, while
// migrations applied earlier stay in place.
Status run_one(sqlite3* db, const Migration& m) {
    const std::string prefix = "Migration " + std::to_string(m.version) + " (" + m.description + ") failed: ";
    auto fail = [&](const std::string& why) -> Status { return err(prefix + why); };
    Transaction txn(db);
    if (auto s = txn.begin(); !s) return fail(s.error());
    // The map read by apply_migrations may be out of date by now, as another process can have
    // applied this version since. Only the answer read inside this transaction decides whether the
    // script runs.
    auto already = is_recorded(db, m.version);
    if (!already) return fail(already.error());
    // Nothing was written, so this commit only ends the transaction. The caller sees success and
    // moves on to the next version.
    if (*already) return txn.commit();

    // Started after the check, so the time covers the script, its record and the commit. A steady
    // clock keeps the difference right if the system time is changed meanwhile.
    auto t0 = std::chrono::steady_clock::now();
    // SQLite's schema changes are transactional like its data changes, which is why a script with
    // several statements can share one transaction with its record. A script must therefore not
    // hold a BEGIN or COMMIT of its own.
    if (auto s = exec_sql(db, m.sql.c_str()); !s) return fail(s.error());
    {
        // Success is written as a plain 1 because this line is reached only after the script ran;
        // a failed script gets no row at all. The duration is not known before the commit, so -1
        // holds its place. The enclosing block ends the life of the statement before the commit.
        std::string ins = std::string("INSERT INTO ") + kMigrationTable +
                          " (version, description, success, checksum, execution_time) VALUES (?, ?, 1, ?, -1)";
        auto st = Stmt::prepare_plain(db, ins);
        if (!st) return fail(st.error());
        st->bind(1, static_cast<std::int64_t>(m.version))
            .bind(2, std::string_view(m.description))
            .bind_blob(3, migration_checksum(m.sql));
        if (auto s = st->run(); !s) return fail(s.error());
    }
    if (auto s = txn.commit(); !s) return fail(s.error());
    // Taken in nanoseconds: a migration that needs 3 ms is recorded as 3000000.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();

    // Runs outside the transaction, after the migration is already permanent. A failure here is
    // ignored and leaves -1 in the row; reporting it would make a migration that did apply look
    // failed, and nothing in these checks reads the time.
    std::string upd = std::string("UPDATE ") + kMigrationTable + " SET execution_time = ? WHERE version = ?";
    if (auto st = Stmt::prepare_plain(db, upd)) {
        st->bind(1, static_cast<std::int64_t>(ns)).bind(2, static_cast<std::int64_t>(m.version));
        (void)st->run();
    }
    return {};
}

}  // namespace

// Checks the whole record before it changes the schema, then fills the gaps in list order and
// stops at the first failure. With versions 1 and 2 recorded it runs 3 to 25; if 7 fails, 3 to 6
// stay committed and the next start goes on from 7. On a database that is up to date it runs no
// script, so it can be called at every open.
Status apply_migrations(sqlite3* db) {
    std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationTable +
                         " (\n"
                         "    version BIGINT PRIMARY KEY,\n"
                         "    description TEXT NOT NULL,\n"
                         "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                         "    success BOOLEAN NOT NULL,\n"
                         "    checksum BLOB NOT NULL,\n"
                         "    execution_time BIGINT NOT NULL\n"
                         ")";
    // Needed before the read below, which would fail on a new file without the table. An existing
    // table is left as it is.
    if (auto s = exec_sql(db, create.c_str()); !s) return err("Failed to create the migration table: " + s.error());

    auto recorded = recorded_migrations(db);
    if (!recorded) return err("Failed to read the applied migrations: " + recorded.error());
    const auto& list = migrations();
    // Finds a version in the list, or null. The pointer goes into the static list, so it stays
    // valid after the call.
    auto known = [&](long long v) -> const Migration* {
        for (const auto& m : list)
            if (m.version == v) return &m;
        return nullptr;
    };
    // Refuses a file whose record this program cannot continue from. A recorded version 26, with a
    // list that ends at 25, means the schema has changes these scripts know nothing about, and
    // running on would work against an unknown layout.
    for (const auto& [version, rec] : *recorded) {
        if (!rec.success) return err("Migration " + std::to_string(version) + " is recorded as not successful");
        if (!known(version))
            return err("Migration " + std::to_string(version) + " is applied in the database but unknown to this program");
    }
    // A separate pass, because it uses the result of known without a null check: the loop above
    // has already returned if any version was missing. It also means an unsuccessful or unknown
    // version is reported ahead of a changed one.
    for (const auto& [version, rec] : *recorded)
        if (rec.checksum != migration_checksum(known(version)->sql))
            return err("Migration " + std::to_string(version) + " was changed after the database applied it");

    for (const auto& m : list) {
        // Skips by version and not by the highest number reached, so a gap is filled: with 1 and 3
        // recorded, 2 still runs.
        if (recorded->count(m.version)) continue;
        if (auto s = run_one(db, m); !s) return s;
    }
    return {};
}

// Finds the table names by running the scripts and asking SQLite, not by parsing SQL. The set must
// include the versions its members build on: 1, 2 and 7 give agent_sessions, projects and
// session_metrics, but 3 alone fails because it alters a table that does not exist yet. Versions
// outside the list are ignored, and an empty set gives an empty result. The migration table is not
// created here, so it is not among the names.
Result<std::set<std::string>> tables_made_by(const std::set<long long>& versions) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes the handle before the result is checked, since a failed open can still leave one to
    // close. Being declared before the statement below, it is destroyed after it, which matters
    // because sqlite3_close refuses while a statement is still open.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    if (rc != SQLITE_OK) return err(engine_error(db, rc));
    for (const auto& m : migrations()) {
        // Going through the list and not through the set keeps the scripts in the order
        // apply_migrations uses.
        if (!versions.count(m.version)) continue;
        if (auto s = exec_sql(db, m.sql.c_str()); !s) return err("Migration " + std::to_string(m.version) + ": " + s.error());
    }
    // Leaves out SQLite's internal tables, whose names begin with sqlite_. In LIKE the underscore
    // matches any one character, so no migration should give its table a name starting with
    // sqlite.
    auto st = Stmt::prepare_plain(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!st) return std::move(st).take_error();
    std::set<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        auto name = st->text(0);
        // A name that cannot be read ends the whole call with its error, so a caller gets either
        // the full set or none of it.
        if (!name) return std::move(name).take_error();
        out.insert(std::move(name).value());
    }
    return out;
}

}  // namespace korvel::database
