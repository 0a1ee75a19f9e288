#pragma once
// What the recording's three parts share: the lane (recording.cpp) reads
// the files and writes them in chunks, each session's row is written by
// session_writes.cpp and its project link by project_links.cpp.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/recording.hpp"
#include "database/sqlite_util.hpp"
#include "error.hpp"
#include "git_history.hpp"
#include "project_metadata.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::db_helpers::recording {

using database::Stmt;
using database::UtcTime;
using project_metadata::ProjectMetadata;

// The file a row holds is recorded at `now` instead: the session's file was
// moved (a renamed project folder, say) and nothing is left where the row
// says. A file still there (a copy) keeps the row where it is.
bool moved_away(const std::optional<std::string>& stored, const std::string& now);

inline std::optional<std::int64_t> opt_millis(const std::optional<UtcTime>& t) {
    if (!t) return std::nullopt;
    return t->millis();
}

// What a working directory gives, read once per batch: one repository open
// and one manifest read however many sessions ran there.
struct DirFacts {
    Result<ProjectMetadata> meta;
    // Today's HEAD, read for the first live session only: an import stamps
    // its sessions from the timeline instead.
    std::optional<project_metadata::GitHead> git;
};

class DirCache {
public:
    DirFacts& get(const std::string& cwd) {
        auto it = dirs_.find(cwd);
        if (it == dirs_.end())
            it = dirs_.emplace(cwd, DirFacts{project_metadata::extract_project_metadata(cwd), std::nullopt}).first;
        return it->second;
    }
    const project_metadata::GitHead& head(const std::string& cwd) {
        DirFacts& d = get(cwd);
        if (!d.git) d.git = project_metadata::extract_git_head(cwd);
        return *d.git;
    }
    // Opened only for sessions recorded from history; null without a repository.
    git_history::Timeline* timeline(const std::string& cwd) {
        auto it = timelines_.find(cwd);
        if (it == timelines_.end()) it = timelines_.emplace(cwd, git_history::Timeline::open(cwd)).first;
        return it->second.get();
    }

private:
    std::unordered_map<std::string, DirFacts> dirs_;
    std::unordered_map<std::string, std::unique_ptr<git_history::Timeline>> timelines_;
};

// Effects that must wait for the commit: log lines, and store events whose
// follow-ups depend on whether they could be sent.
struct Step {
    enum class Kind { Log, Session, Project } kind;
    std::string log_name, level, text;  // Log; Session and Project keep the id in text
    bool completed = false, on_insert = false;
};

struct Work {
    const ObservedSession* in = nullptr;
    std::string file_name;
    SessionFileFacts facts;
    std::optional<std::string> branch, commit;
    std::optional<std::string> first_commit;  // from history only; live sessions start at `commit`
    const DirFacts* dir = nullptr;  // null without a working directory
    std::optional<std::int64_t> mtime_ns;  // taken before the file was read
    std::optional<std::int64_t> duration;
    std::vector<Step> steps;
    std::size_t read_steps = 0;  // steps from reading the file, kept whatever the write does
    bool failed = false;
    // The session's row holds another of its files, one written before
    // this one: the row is recorded from this one now.
    bool takes_over = false;
    Status status;

    void log(const std::string& name, const char* level, std::string text) {
        steps.push_back({Step::Kind::Log, name, level, std::move(text)});
    }
};

// The batch's statements, compiled on first use and reused for every session.
class Statements {
public:
    explicit Statements(sqlite3* db) : db_(db) {}
    Result<Stmt*> get(std::optional<Stmt>& slot, const char* sql) {
        if (!slot) {
            auto st = Stmt::prepare(db_, sql);
            if (!st) return std::move(st).take_error();
            slot.emplace(std::move(st).value());
        }
        sqlite3_reset(slot->raw());
        sqlite3_clear_bindings(slot->raw());
        return &*slot;
    }
    Status exec(std::optional<Stmt>& slot, const char* sql) {
        auto st = get(slot, sql);
        if (!st) return std::move(st).take_error();
        auto s = (*st)->run();
        sqlite3_reset((*st)->raw());
        return s;
    }

    sqlite3* db_;
    std::optional<Stmt> insert_session, select_stored, update_session, resend_moved, select_project, insert_project,
        update_project, touch_project, select_file_state, select_file_states, savepoint, release, rollback_to, savepoint_project, release_project,
        rollback_project;
};

// The project a session is linked to, written before its row so that the
// row is written once with its link.
struct ProjectLink {
    const ProjectMetadata* meta = nullptr;  // null: no project to link
    std::optional<std::string> id;          // null: none linked
    std::vector<Step> steps;                // added to the session's once it is written
};

// project_links.cpp: the project row of the session's directory, created or
// refreshed. `careful`: inside a savepoint of its own, a failed project is
// rolled back alone (and said in the steps); otherwise it fails the session.
Result<ProjectLink> link_project(Statements& q, const Work& w, bool careful, std::int64_t now);
// After the session's row: the link's steps and lines, and for a session
// from history its project's last activity.
Status finish_project_link(Statements& q, Work& w, ProjectLink& link);

// session_writes.cpp: what a session's row is made of, and the row written.
Work prepare(const ObservedSession& s, SessionFileFacts read, DirCache& dirs, std::optional<std::int64_t> mtime_ns);
// Inserts the session, or merges it into its row, with its project link in
// the same write. Steps go to w.steps; on failure the caller rolls back.
// `now`: the clock's time, in epoch milliseconds.
Status write_one(Statements& q, Work& w, bool careful, std::int64_t now);

}  // namespace korvel::providers::db_helpers::recording
