#include "database/sessions.hpp"

#include <limits>

#include "util/ids.hpp"
#include "database/sqlite_util.hpp"
#include "logging.hpp"

namespace korvel::database {
namespace {

void db_log(const char* level, const std::string& message) {
    (void)logging::log_provider_event("database", level, message);
}

Result<std::int64_t> size_param(std::uint64_t size, int index) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return err("Integer " + std::to_string(size) + " out of range at index " + std::to_string(index));
    return static_cast<std::int64_t>(size);
}

std::optional<std::int64_t> opt_millis(const std::optional<UtcTime>& t) {
    if (!t) return std::nullopt;
    return t->millis();
}

}  // namespace

Result<std::string> insert_session(Store& store, const NewSession& s) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();
    auto size = size_param(s.file_size, 7);
    if (!size) return std::move(size).take_error();

    std::string id = ids::new_uuid_v4();
    std::int64_t now = store.now_millis();
    auto st = Stmt::prepare(db,
                            "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                            "file_size, file_hash, session_start_time, session_end_time, duration_ms, cwd, git_branch, "
                            "first_commit_hash, latest_commit_hash, processing_status, synced_to_server, created_at, "
                            "uploaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?)");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(id))
        .bind(2, std::string_view(s.provider))
        .bind(3, std::string_view(s.project_name))
        .bind(4, std::string_view(s.session_id))
        .bind(5, std::string_view(s.file_name))
        .bind(6, std::string_view(s.file_path))
        .bind(7, *size)
        .bind(8, s.file_hash)
        .bind(9, opt_millis(s.start))
        .bind(10, opt_millis(s.end))
        .bind(11, s.duration_ms)
        .bind(12, s.cwd)
        .bind(13, s.git_branch)
        .bind(14, s.first_commit)
        .bind(15, s.latest_commit)
        .bind(16, now)
        .bind(17, now);
    KORVEL_TRY(st->run());

    db_log("INFO", "✓ Inserted session " + s.session_id + " into local database");
    if (store.emit_store_event("session-updated", s.session_id) && s.end) {
        store.emit_store_event("session-completed", s.session_id);
        db_log("INFO", "✓ Session " + s.session_id + " completed on insert, emitted event for metrics processing");
    }
    return id;
}

Status update_session(Store& store, const SessionUpdate& u) {
    auto lk = store.get_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();
    auto size = size_param(u.file_size, 1);
    if (!size) return std::move(size).take_error();

    Transaction txn(db);
    if (auto s = txn.begin(); !s) return s;
    std::int64_t now = store.now_millis();

    struct Stored {
        std::optional<std::int64_t> start, end;
        std::optional<std::string> cwd, branch, first_commit, latest_commit;
    } stored;
    {
        auto sel = Stmt::prepare(db,
                                 "SELECT session_start_time, session_end_time, cwd, git_branch, first_commit_hash, "
                                 "latest_commit_hash FROM agent_sessions WHERE session_id = ?");
        if (!sel) return std::move(sel).take_error();
        sel->bind(1, std::string_view(u.session_id));
        auto row = sel->step();
        // A failed read must not be taken for "nothing stored": the merge
        // would then erase what the row knows.
        if (!row) return std::move(row).take_error();
        if (*row) {
            auto start = sel->opt_i64(0);
            auto end = sel->opt_i64(1);
            auto cwd = sel->opt_text(2);
            auto branch = sel->opt_text(3);
            auto first = sel->opt_text(4);
            auto latest = sel->opt_text(5);
            for (const std::string* e : {start ? nullptr : &start.error(), end ? nullptr : &end.error(),
                                         cwd ? nullptr : &cwd.error(), branch ? nullptr : &branch.error(),
                                         first ? nullptr : &first.error(), latest ? nullptr : &latest.error()})
                if (e) return err(*e);
            stored = {*start, *end, *cwd, *branch, *first, *latest};
        }
    }

    std::optional<std::int64_t> start = stored.start ? stored.start : opt_millis(u.start);
    std::optional<std::int64_t> end = u.end ? opt_millis(u.end) : stored.end;
    std::optional<std::int64_t> duration;
    if (start && end) {
        std::int64_t d = (!stored.start && u.start && u.end) ? millis_between(*u.start, *u.end) : *end - *start;
        duration = d < 0 ? 0 : d;
    }
    auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a ? a : b; };

    auto st = Stmt::prepare(db,
                            "UPDATE agent_sessions SET file_size = ?, file_hash = ?, session_start_time = ?, "
                            "session_end_time = ?, duration_ms = ?, cwd = ?, git_branch = ?, first_commit_hash = ?, "
                            "latest_commit_hash = ?, uploaded_at = ?, synced_to_server = 0, "
                            "core_metrics_status = 'pending', processing_status = 'pending' WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, *size)
        .bind(2, u.file_hash)
        .bind(3, start)
        .bind(4, end)
        .bind(5, duration)
        .bind(6, pick(stored.cwd, u.cwd))
        .bind(7, pick(u.git_branch, stored.branch))
        .bind(8, pick(stored.first_commit, u.commit))
        .bind(9, pick(u.commit, stored.latest_commit))
        .bind(10, now)
        .bind(11, std::string_view(u.session_id));
    if (auto r = st->run(); !r) return r;
    if (auto c = txn.commit(); !c) return c;

    db_log("DEBUG", "↻ Updated session " + u.session_id + " (size: " + std::to_string(u.file_size) +
                        " bytes, needs re-sync)");
    if (store.emit_store_event("session-updated", u.session_id) && u.end && !stored.end) {
        store.emit_store_event("session-completed", u.session_id);
        db_log("INFO", "✓ Session " + u.session_id + " completed, emitted event for metrics processing");
    }
    return {};
}

Result<std::string> insert_or_get_project(Store& store, const std::string& name,
                                          const std::optional<std::string>& github_repo, const std::string& cwd,
                                          const std::string& project_type) {
    auto lk = store.get_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();
    Transaction txn(db);
    KORVEL_TRY(txn.begin());
    std::int64_t now = store.now_millis();

    std::optional<std::string> found;
    if (auto sel = Stmt::prepare(db, "SELECT id FROM projects WHERE cwd = ?")) {
        sel->bind(1, std::string_view(cwd));
        if (auto row = sel->step(); row && *row)
            if (auto id = sel->text(0)) found = std::move(id).value();
    }

    std::string id;
    if (found) {
        id = *found;
        auto st = Stmt::prepare(db, "UPDATE projects SET name = ?, github_repo = ?, type = ?, updated_at = ? WHERE id = ?");
        if (!st) return std::move(st).take_error();
        st->bind(1, std::string_view(name))
            .bind(2, github_repo)
            .bind(3, std::string_view(project_type))
            .bind(4, now)
            .bind(5, std::string_view(id));
        KORVEL_TRY(st->run());
        db_log("DEBUG", "↻ Updated project " + name + " (" + id + ")");
    } else {
        id = ids::new_uuid_v4();
        auto st = Stmt::prepare(
            db, "INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!st) return std::move(st).take_error();
        st->bind(1, std::string_view(id))
            .bind(2, std::string_view(name))
            .bind(3, github_repo)
            .bind(4, std::string_view(cwd))
            .bind(5, std::string_view(project_type))
            .bind(6, now)
            .bind(7, now);
        KORVEL_TRY(st->run());
        db_log("INFO", "✓ Inserted project " + name + " (" + id + ")");
        store.emit_store_event("project-updated", id);
    }
    KORVEL_TRY(txn.commit());
    return id;
}

Status attach_session_to_project(Store& store, const std::string& session_id, const std::string& project_id) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(), "UPDATE agent_sessions SET project_id = ? WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(project_id)).bind(2, std::string_view(session_id));
    if (auto r = st->run(); !r) return r;
    db_log("DEBUG", "↻ Attached session " + session_id + " to project " + project_id);
    return {};
}

Status update_session_project_name(Store& store, const std::string& session_id, const std::string& name) {
    auto lk = store.get_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(lk->db(), "UPDATE agent_sessions SET project_name = ? WHERE session_id = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(name)).bind(2, std::string_view(session_id));
    if (auto r = st->run(); !r) return r;
    db_log("DEBUG", "↻ Updated project_name for session " + session_id + " to '" + name + "'");
    return {};
}

Result<StoredFiles> stored_files(Store& store, std::string_view provider) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(
        lk->db(), "SELECT file_path, file_size, COALESCE(uploaded_at, created_at) FROM agent_sessions WHERE provider = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, provider);
    StoredFiles out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        auto path = st->text(0);
        auto size = st->i64(1);
        auto at = st->opt_i64(2);
        if (path && size) out[*path] = {*size, at && *at ? **at : 0};
    }
    return out;
}

}  // namespace korvel::database
