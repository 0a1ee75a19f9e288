/*
 * Finds or creates the project row for a session's working directory and ties the session to it,
 * in two stages that share one ProjectLink. link_project writes the row and keeps the log and
 * project steps inside the link. finish_project_link then moves those steps into the Work's own
 * list and, for history, recomputes the project's last activity. That recomputation reads
 * agent_sessions by project_id, so a session's end time counts only once its row carries the id.
 */
#include <sqlite3.h>

#include <string>
#include <vector>

#include "database/recording_steps.hpp"
#include "util/ids.hpp"

namespace korvel::providers::db_helpers::recording {
namespace {

// A project is looked up by its directory, and upsert_project reads these columns by position, so
// their order is fixed.
constexpr const char* kSelectProject = "SELECT id, name, github_repo, type FROM projects WHERE cwd = ?";
constexpr const char* kInsertProject =
    "INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
// Leaves out cwd and created_at, so a refresh keeps the row's directory and its first stamp.
constexpr const char* kUpdateProject =
    "UPDATE projects SET name = ?, github_repo = ?, type = ?, updated_at = ? WHERE id = ?";
// History moves a project's last activity to its newest session end, never to the clock.
constexpr const char* kTouchProject =
    "UPDATE projects SET updated_at = COALESCE((SELECT MAX(session_end_time) FROM agent_sessions WHERE project_id = "
    "?1), updated_at) WHERE id = ?1";

// The project row of a directory, created, or refreshed when what the
// directory says about it changed; `now` is the time it is stamped with.
Result<std::string> upsert_project(Statements& q, const ProjectMetadata& meta, std::int64_t now,
                                   std::vector<Step>& steps) {
    Stmt* sel = nullptr;
    KORVEL_TRY_ASSIGN(sel, q.get(q.select_project, kSelectProject));
    sel->bind(1, std::string_view(meta.cwd));
    bool found = false;
    KORVEL_TRY_ASSIGN(found, sel->step());
    if (found) {
        std::string id;
        KORVEL_TRY_ASSIGN(id, sel->text(0));
        std::string name;
        KORVEL_TRY_ASSIGN(name, sel->text(1));
        std::optional<std::string> repo;
        KORVEL_TRY_ASSIGN(repo, sel->opt_text(2));
        std::string type;
        KORVEL_TRY_ASSIGN(type, sel->text(3));
        // The values are already copied into locals. Resetting ends the read before the row is
        // updated, where an unfinished SELECT would keep its cursor open.
        sqlite3_reset(sel->raw());
        // When name, repository and type all match, nothing is written and updated_at keeps its
        // value; one difference rewrites all three.
        if (name != meta.name || repo != meta.github_repo || type != meta.project_type) {
            Stmt* up = nullptr;
            KORVEL_TRY_ASSIGN(up, q.get(q.update_project, kUpdateProject));
            up->bind(1, std::string_view(meta.name))
                .bind(2, meta.github_repo)
                .bind(3, std::string_view(meta.project_type))
                .bind(4, now)
                .bind(5, std::string_view(id));
            KORVEL_TRY(up->run());
            steps.push_back({Step::Kind::Log, "database", "DEBUG", "↻ Updated project " + meta.name + " (" + id + ")"});
        }
        return id;
    }
    sqlite3_reset(sel->raw());
    std::string id = ids::new_uuid_v4();
    Stmt* ins = nullptr;
    KORVEL_TRY_ASSIGN(ins, q.get(q.insert_project, kInsertProject));
    // A new row gets the same stamp as created_at and updated_at.
    ins->bind(1, std::string_view(id))
        .bind(2, std::string_view(meta.name))
        .bind(3, meta.github_repo)
        .bind(4, std::string_view(meta.cwd))
        .bind(5, std::string_view(meta.project_type))
        .bind(6, now)
        .bind(7, now);
    KORVEL_TRY(ins->run());
    steps.push_back({Step::Kind::Log, "database", "INFO", "✓ Inserted project " + meta.name + " (" + id + ")"});
    // Only an insert adds a Project step; a refresh of a known project leaves just a log line.
    steps.push_back({Step::Kind::Project, "", "", id});
    return id;
}

// Live recording stamps a project with the clock (`now`); history with the
// session's own time, the clock only when the file gives none.
std::int64_t project_stamp(const ObservedSession& s, const SessionFileFacts& facts, std::int64_t now) {
    // The end wins over the start: a history file with start 1000 and end 5000 gives 5000, one
    // with only the start gives 1000. A live session ignores both.
    if (s.from_history) {
        if (facts.end) return facts.end->millis();
        if (facts.start) return facts.start->millis();
    }
    return now;
}

// Sets updated_at to the latest end among the project's sessions. MAX over no end times is NULL,
// and COALESCE then keeps the present stamp.
Status touch_project(Statements& q, const std::string& project_id) {
    Stmt* st = nullptr;
    KORVEL_TRY_ASSIGN(st, q.get(q.touch_project, kTouchProject));
    st->bind(1, std::string_view(project_id));
    auto r = st->run();
    // The result is held back so that the statement is reset after a failed run too.
    sqlite3_reset(st->raw());
    return r;
}

}  // namespace

// Without metadata the link comes back empty, which is no error. With `careful` false a failed
// upsert is returned to the caller; with it true the failure becomes a warning step and a link
// without an id, so the rest of the recording can go on.
Result<ProjectLink> link_project(Statements& q, const Work& w, bool careful, std::int64_t now) {
    const ObservedSession& s = *w.in;
    ProjectLink link;
    // Points into the Work's directory data, which must therefore outlive the link.
    link.meta = w.dir && w.dir->meta ? &*w.dir->meta : nullptr;
    if (!link.meta) return link;
    const std::int64_t stamp = project_stamp(s, w.facts, now);
    if (!careful) {
        KORVEL_TRY_ASSIGN(link.id, upsert_project(q, *link.meta, stamp, link.steps));
        return link;
    }
    KORVEL_TRY(q.exec(q.savepoint_project, "SAVEPOINT record_project"));
    auto id = upsert_project(q, *link.meta, stamp, link.steps);
    if (id) {
        link.id = std::move(id).value();
    } else {
        (void)q.exec(q.rollback_project, "ROLLBACK TO record_project");
        // The rollback undid whatever these steps announce, so they are dropped and the warning
        // alone remains.
        link.steps.clear();
        link.steps.push_back({Step::Kind::Log, s.provider, "WARN", "⚠ Failed to insert/get project: " + id.error()});
    }
    // ROLLBACK TO leaves the savepoint open in SQLite, so the release is needed after a failure as
    // well as after success.
    KORVEL_TRY(q.exec(q.release_project, "RELEASE record_project"));
    return link;
}

Status finish_project_link(Statements& q, Work& w, ProjectLink& link) {
    const ObservedSession& s = *w.in;
    const std::optional<std::string>& cwd = w.facts.cwd;
    if (!cwd) return {};
    if (!link.meta) {
        w.log(s.provider, "DEBUG", "⚠ Could not extract project metadata from " + *cwd + ": " + w.dir->meta.error());
        return {};
    }
    // Moved before the id is checked, so the warning of a failed careful upsert still reaches the
    // Work.
    for (auto& st : link.steps) w.steps.push_back(std::move(st));
    if (!link.id) return {};
    if (s.from_history) KORVEL_TRY(touch_project(q, *link.id));
    w.log("database", "DEBUG", "↻ Attached session " + s.session_id + " to project " + *link.id);
    w.log("database", "DEBUG", "↻ Updated project_name for session " + s.session_id + " to '" + link.meta->name + "'");
    w.log(s.provider, "DEBUG",
          "📁 Session " + s.session_id + " linked to project " + link.meta->name + " (" + link.meta->project_type + ")");
    return {};
}

}  // namespace korvel::providers::db_helpers::recording
