#include "database/recording.hpp"

#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "database/sqlite_util.hpp"
#include "git_history.hpp"
#include "json_util.hpp"
#include "logging.hpp"
#include "project_metadata.hpp"
#include "util/ids.hpp"

namespace korvel::providers::db_helpers {

bool first_long_line_report(const std::filesystem::path& path) {
    static std::mutex mu;
    static std::unordered_set<std::string> told;
    std::lock_guard lk(mu);
    if (told.size() >= 4096) told.clear();  // bounded: a repeat now and then is fine
    return told.insert(path.native()).second;
}

namespace {

// True the first time a file is found at this size without a timed line:
// one line per file and size, however often it is reported.
bool first_untimed_report(const std::filesystem::path& path, std::uint64_t size) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::uint64_t> told;
    std::lock_guard lk(mu);
    if (told.size() >= 4096) told.clear();  // bounded: a repeat now and then is fine
    auto [it, fresh] = told.try_emplace(path.native(), size);
    if (!fresh && it->second == size) return false;
    it->second = size;
    return true;
}

using database::Stmt;
using database::UtcTime;
using project_metadata::ProjectMetadata;

// Sessions per write transaction: bounds how long the connection is held.
constexpr std::size_t kChunk = 512;

std::string hms(const UtcTime& t) {
    std::int64_t day_secs = ((t.secs % 86400) + 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(day_secs / 3600),
                  static_cast<int>(day_secs / 60 % 60), static_cast<int>(day_secs % 60));
    return buf;
}

std::string file_name_of(const std::filesystem::path& p) {
    std::string last;
    for (const auto& part : p) {
        std::string s = part.string();
        if (!s.empty() && s != "/" && s != ".") last = s;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "unknown.jsonl";
    return last;
}

std::optional<std::int64_t> opt_millis(const std::optional<UtcTime>& t) {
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
    Status status;

    void log(const std::string& name, const char* level, std::string text) {
        steps.push_back({Step::Kind::Log, name, level, std::move(text)});
    }
};

// A session recorded after the fact is stamped with what its repository had
// checked out at its start and end: today's HEAD would give it today's edits.
void stamp_from_history(Work& w, DirCache& dirs) {
    auto c = git_history::session_commits(dirs.timeline(*w.facts.cwd), opt_millis(w.facts.start),
                                          opt_millis(w.facts.end));
    w.branch = std::move(c.branch);
    w.first_commit = std::move(c.first_commit);
    w.commit = std::move(c.latest_commit);
}

Work prepare(const ObservedSession& s, SessionFileFacts read, DirCache& dirs, std::optional<std::int64_t> mtime_ns) {
    Work w;
    w.in = &s;
    w.mtime_ns = mtime_ns;
    w.file_name = file_name_of(s.file_path);
    w.facts = std::move(read);
    const auto& facts = w.facts;
    if (facts.long_lines && first_long_line_report(s.file_path))
        w.log(s.provider, "WARN",
              "⚠ Skipped lines longer than " + std::to_string(file_io::kMaxLineBytes >> 20) + " MiB in " +
                  to_valid_utf8(s.file_path.string()) + "; timing and working directory come from the other lines");
    if (!facts.read_error && facts.has_lines && !facts.cwd)
        w.log("database", "DEBUG", "⚠ No CWD found in session file for provider " + s.provider);
    if (facts.cwd) {
        w.dir = &dirs.get(*facts.cwd);
        if (s.from_history) {
            stamp_from_history(w, dirs);
        } else {
            const auto& head = dirs.head(*facts.cwd);
            w.branch = head.branch;
            w.commit = head.commit;
        }
    }
    if (facts.read_error) {
        w.log("database", "WARN", "⚠ Failed to read file for timing extraction: " + *facts.read_error);
        w.log(s.provider, "WARN",
              "⚠ Could not extract session timing: " + *facts.read_error + " - will save session without timing data");
    } else if (!facts.has_lines) {
        w.log("database", "WARN", "⚠ No lines found in file for timing extraction");
    }
    if (facts.start && facts.end) w.duration = database::millis_between(*facts.start, *facts.end);
    if (facts.read_error) w.mtime_ns.reset();  // read again next time
    w.read_steps = w.steps.size();
    return w;
}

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
    std::optional<Stmt> insert_session, select_stored, update_session, select_project, insert_project,
        update_project, touch_project, select_file_state, select_file_states, savepoint, release, rollback_to, savepoint_project, release_project,
        rollback_project;
};

constexpr const char* kInsertSession =
    "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, file_hash, "
    "session_start_time, session_end_time, duration_ms, cwd, git_branch, first_commit_hash, latest_commit_hash, "
    "processing_status, synced_to_server, created_at, uploaded_at, project_id, recorded_from_history, file_mtime_ns) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?, ?, ?)";
constexpr const char* kSelectStored =
    "SELECT session_start_time, session_end_time, cwd, git_branch, first_commit_hash, latest_commit_hash, "
    "recorded_from_history FROM agent_sessions WHERE session_id = ?";
constexpr const char* kUpdateSession =
    "UPDATE agent_sessions SET file_size = ?, file_hash = ?, session_start_time = ?, session_end_time = ?, "
    "duration_ms = ?, cwd = ?, git_branch = ?, first_commit_hash = ?, latest_commit_hash = ?, uploaded_at = ?, "
    "synced_to_server = 0, core_metrics_status = 'pending', processing_status = 'pending', "
    "project_id = COALESCE(?, project_id), project_name = COALESCE(?, project_name), "
    "recorded_from_history = CASE WHEN ? THEN recorded_from_history ELSE 0 END, file_mtime_ns = ? WHERE session_id = ?";
constexpr const char* kSelectRecordedFiles =
    "SELECT file_path, file_size, file_mtime_ns FROM agent_sessions WHERE provider = ? AND file_mtime_ns IS NOT NULL";
constexpr const char* kSelectFileState = "SELECT file_size, file_mtime_ns FROM agent_sessions WHERE session_id = ?";
// The same for a chunk at once, its ids given as a JSON array of strings.
constexpr const char* kSelectFileStates =
    "SELECT j.value, a.file_size, a.file_mtime_ns FROM json_each(?1) AS j CROSS JOIN agent_sessions AS a "
    "ON a.session_id = j.value";
constexpr const char* kSelectProject = "SELECT id, name, github_repo, type FROM projects WHERE cwd = ?";
constexpr const char* kInsertProject =
    "INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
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
        sqlite3_reset(sel->raw());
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
    ins->bind(1, std::string_view(id))
        .bind(2, std::string_view(meta.name))
        .bind(3, meta.github_repo)
        .bind(4, std::string_view(meta.cwd))
        .bind(5, std::string_view(meta.project_type))
        .bind(6, now)
        .bind(7, now);
    KORVEL_TRY(ins->run());
    steps.push_back({Step::Kind::Log, "database", "INFO", "✓ Inserted project " + meta.name + " (" + id + ")"});
    steps.push_back({Step::Kind::Project, "", "", id});
    return id;
}

struct Stored {
    bool found = false;
    std::optional<std::int64_t> start, end;
    std::optional<std::string> cwd, branch, first_commit, latest_commit;
    bool from_history = false;
};

Result<Stored> read_stored(Statements& q, const std::string& session_id) {
    Stored stored;
    Stmt* sel = nullptr;
    KORVEL_TRY_ASSIGN(sel, q.get(q.select_stored, kSelectStored));
    sel->bind(1, std::string_view(session_id));
    // A failed read must not be taken for "nothing stored": the merge would
    // then erase what the row knows.
    bool row = false;
    KORVEL_TRY_ASSIGN(row, sel->step());
    if (row) {
        stored.found = true;
        KORVEL_TRY_ASSIGN(stored.start, sel->opt_i64(0));
        KORVEL_TRY_ASSIGN(stored.end, sel->opt_i64(1));
        KORVEL_TRY_ASSIGN(stored.cwd, sel->opt_text(2));
        KORVEL_TRY_ASSIGN(stored.branch, sel->opt_text(3));
        KORVEL_TRY_ASSIGN(stored.first_commit, sel->opt_text(4));
        KORVEL_TRY_ASSIGN(stored.latest_commit, sel->opt_text(5));
        std::optional<std::int64_t> from_history;
        KORVEL_TRY_ASSIGN(from_history, sel->opt_i64(6));
        stored.from_history = from_history.value_or(0) != 0;
    }
    sqlite3_reset(sel->raw());
    return stored;
}

// Live recording stamps a project with the clock (`now`); history with the
// session's own time, the clock only when the file gives none.
std::int64_t project_stamp(const ObservedSession& s, const SessionFileFacts& facts, std::int64_t now) {
    if (s.from_history) {
        if (facts.end) return facts.end->millis();
        if (facts.start) return facts.start->millis();
    }
    return now;
}

Status touch_project(Statements& q, const std::string& project_id) {
    Stmt* st = nullptr;
    KORVEL_TRY_ASSIGN(st, q.get(q.touch_project, kTouchProject));
    st->bind(1, std::string_view(project_id));
    auto r = st->run();
    sqlite3_reset(st->raw());
    return r;
}

// Inserts the session, or merges it into its row, with its project link in
// the same write. Steps go to w.steps; on failure the caller rolls back.
// `careful`: inside a savepoint of its own, a failed project is rolled back
// alone; otherwise it fails the session, and the caller retries carefully.
// `now`: the clock's time, in epoch milliseconds.
Status write_one(Statements& q, Work& w, bool careful, std::int64_t now) {
    const ObservedSession& s = *w.in;
    const auto& facts = w.facts;
    const std::optional<std::string>& cwd = facts.cwd;
    if (s.file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return err("Integer " + std::to_string(s.file_size) + " out of range at index 7");
    const auto size = static_cast<std::int64_t>(s.file_size);

    // The project first, so that the session row is written once with its link.
    std::optional<std::string> project_id;
    std::vector<Step> project_steps;
    const ProjectMetadata* meta = w.dir && w.dir->meta ? &*w.dir->meta : nullptr;
    if (meta && !careful) {
        auto id = upsert_project(q, *meta, project_stamp(s, facts, now), project_steps);
        if (!id) return std::move(id).take_error();
        project_id = std::move(id).value();
    } else if (meta) {
        KORVEL_TRY(q.exec(q.savepoint_project, "SAVEPOINT record_project"));
        auto id = upsert_project(q, *meta, project_stamp(s, facts, now), project_steps);
        if (id) {
            project_id = std::move(id).value();
        } else {
            (void)q.exec(q.rollback_project, "ROLLBACK TO record_project");
            project_steps.clear();
            project_steps.push_back({Step::Kind::Log, s.provider, "WARN", "⚠ Failed to insert/get project: " + id.error()});
        }
        KORVEL_TRY(q.exec(q.release_project, "RELEASE record_project"));
    }
    std::optional<std::string> linked_name;
    if (project_id) linked_name = meta->name;

    const std::optional<std::string>& first_commit = s.from_history ? w.first_commit : w.commit;
    // Looked up first: an insert refused by the unique index would cost a
    // statement rollback for every known session.
    Stored stored;
    KORVEL_TRY_ASSIGN(stored, read_stored(q, s.session_id));
    Status inserted = err(ErrorCode::AlreadyExists, "known");
    if (!stored.found) {
        Stmt* ins = nullptr;
        KORVEL_TRY_ASSIGN(ins, q.get(q.insert_session, kInsertSession));
        std::string row_id = ids::new_uuid_v4();
        std::string file_path = to_valid_utf8(s.file_path.string());
        ins->bind(1, std::string_view(row_id))
            .bind(2, std::string_view(s.provider))
            .bind(3, std::string_view(linked_name ? *linked_name : s.project_name))
            .bind(4, std::string_view(s.session_id))
            .bind(5, std::string_view(w.file_name))
            .bind(6, std::string_view(file_path))
            .bind(7, size)
            .bind(8, s.file_hash)
            .bind(9, opt_millis(facts.start))
            .bind(10, opt_millis(facts.end))
            .bind(11, w.duration)
            .bind(12, cwd)
            .bind(13, w.branch)
            .bind(14, first_commit)
            .bind(15, w.commit)
            .bind(16, now)
            .bind(17, now)
            .bind(18, project_id)
            .bind(19, static_cast<std::int64_t>(s.from_history))
            .bind(20, w.mtime_ns);
        inserted = ins->run();
        sqlite3_reset(ins->raw());
    }
    if (inserted) {
        w.log("database", "INFO", "✓ Inserted session " + s.session_id + " into local database");
        w.steps.push_back({Step::Kind::Session, "", "", s.session_id, facts.end.has_value(), true});
        std::string summary = w.duration ? " | Start: " + hms(*facts.start) + ", End: " + hms(*facts.end) +
                                               ", Duration: " + std::to_string(*w.duration) + "ms"
                                         : std::string(" | No timing data extracted");
        w.log(s.provider, "INFO", "💾 Session " + s.session_id + " saved to local database" + summary);
    } else {
        if (inserted.code() != ErrorCode::AlreadyExists) return inserted;
        w.log(s.provider, "DEBUG", "Session " + s.session_id + " already exists, updating instead");
        // Written even when the update then fails, as it was said first.
        w.read_steps = w.steps.size();

        // Written by another connection since the look-up.
        if (!stored.found) KORVEL_TRY_ASSIGN(stored, read_stored(q, s.session_id));
        std::optional<std::int64_t> start = stored.start ? stored.start : opt_millis(facts.start);
        std::optional<std::int64_t> end = facts.end ? opt_millis(facts.end) : stored.end;
        std::optional<std::int64_t> duration;
        if (start && end) {
            std::int64_t d = (!stored.start && facts.start && facts.end) ? database::millis_between(*facts.start, *facts.end)
                                                                          : *end - *start;
            duration = d < 0 ? 0 : d;
        }
        auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a ? a : b; };
        // A row only ever read from history takes its first commit from history
        // again, which also mends rows stamped with HEAD by earlier imports.
        bool restamp = s.from_history && stored.from_history;
        Stmt* up = nullptr;
        KORVEL_TRY_ASSIGN(up, q.get(q.update_session, kUpdateSession));
        up->bind(1, size)
            .bind(2, s.file_hash)
            .bind(3, start)
            .bind(4, end)
            .bind(5, duration)
            .bind(6, pick(stored.cwd, cwd))
            .bind(7, pick(w.branch, stored.branch))
            .bind(8, restamp ? pick(first_commit, stored.first_commit) : pick(stored.first_commit, first_commit))
            .bind(9, pick(w.commit, stored.latest_commit))
            .bind(10, now)
            .bind(11, project_id)
            .bind(12, linked_name)
            .bind(13, static_cast<std::int64_t>(s.from_history))
            .bind(14, w.mtime_ns)
            .bind(15, std::string_view(s.session_id));
        KORVEL_TRY(up->run());
        w.log("database", "DEBUG",
              "↻ Updated session " + s.session_id + " (size: " + std::to_string(s.file_size) + " bytes, needs re-sync)");
        w.steps.push_back({Step::Kind::Session, "", "", s.session_id, facts.end && !stored.end, false});
        w.log(s.provider, "DEBUG", "↻ Session " + s.session_id + " updated in database");
    }

    if (!cwd) return {};
    if (!meta) {
        w.log(s.provider, "DEBUG", "⚠ Could not extract project metadata from " + *cwd + ": " + w.dir->meta.error());
        return {};
    }
    for (auto& st : project_steps) w.steps.push_back(std::move(st));
    if (!project_id) return {};
    if (s.from_history) KORVEL_TRY(touch_project(q, *project_id));
    w.log("database", "DEBUG", "↻ Attached session " + s.session_id + " to project " + *project_id);
    w.log("database", "DEBUG", "↻ Updated project_name for session " + s.session_id + " to '" + meta->name + "'");
    w.log(s.provider, "DEBUG",
          "📁 Session " + s.session_id + " linked to project " + meta->name + " (" + meta->project_type + ")");
    return {};
}

void fail(Work& w, Status why) {
    w.failed = true;
    w.status = std::move(why);
    w.steps.resize(w.read_steps);
}

// Writes one chunk in one transaction: first as plain statements, and when
// any session fails, again with a savepoint per session so that only the
// failing ones are lost. When the engine itself ends the transaction (a full
// disk, an I/O error), the session that caused it fails and the chunk is
// written again without it.
void write_chunk(database::Store& store, std::vector<Work>& works) {
    auto lk = store.lock_open_connection();
    if (!lk) {
        for (auto& w : works) fail(w, err(lk.code(), lk.error()));
        return;
    }
    sqlite3* db = lk->db();
    std::vector<std::size_t> base(works.size());
    for (std::size_t i = 0; i < works.size(); ++i) base[i] = works[i].read_steps;

    bool careful = false;
    for (;;) {
        for (std::size_t i = 0; i < works.size(); ++i)
            if (!works[i].failed) {
                works[i].steps.resize(base[i]);
                works[i].read_steps = base[i];
            }
        Statements q(db);
        database::Transaction txn(db);
        if (auto s = txn.begin(); !s) {
            for (auto& w : works)
                if (!w.failed) fail(w, s);
            return;
        }
        if (!careful) {
            bool all = true;
            for (auto& w : works)
                if (!w.failed && !write_one(q, w, false, store.now_millis())) {
                    all = false;
                    break;
                }
            if (all && txn.commit()) break;
            // Rolled back with the transaction; now each session on its own.
            careful = true;
            continue;
        }
        bool lost = false;
        for (auto& w : works) {
            if (w.failed) continue;
            if (auto s = q.exec(q.savepoint, "SAVEPOINT record_session"); !s) {
                fail(w, s);
                continue;
            }
            auto s = write_one(q, w, true, store.now_millis());
            if (s) {
                if (auto r = q.exec(q.release, "RELEASE record_session"); !r) fail(w, r);
                continue;
            }
            fail(w, s);
            if (sqlite3_get_autocommit(db)) {
                lost = true;
                break;
            }
            (void)q.exec(q.rollback_to, "ROLLBACK TO record_session");
            (void)q.exec(q.release, "RELEASE record_session");
        }
        if (lost) continue;
        if (auto c = txn.commit(); !c) {
            for (auto& w : works)
                if (!w.failed) fail(w, c);
        }
        break;
    }

    // Committed: now the events, while the connection is still held.
    for (auto& w : works)
        for (auto& st : w.steps) {
            if (st.kind == Step::Kind::Session) {
                if (store.emit_store_event("session-updated", st.text) && st.completed) {
                    store.emit_store_event("session-completed", st.text);
                    st = {Step::Kind::Log, "database", "INFO",
                          "✓ Session " + st.text +
                              (st.on_insert ? " completed on insert, emitted event for metrics processing"
                                            : " completed, emitted event for metrics processing")};
                }
            } else if (st.kind == Step::Kind::Project) {
                store.emit_store_event("project-updated", st.text);
            }
        }
}

// A modification time this recent may be shared by a write still to come
// (file systems stamp times in ticks, up to 2 s on some): not trusted.
constexpr std::int64_t kSettledNs = 2'000'000'000;

// The file's modification time, when it is a regular file of the size the
// observer saw and was last written a while ago; else none, and the session
// is read again next time.
std::optional<std::int64_t> modified_ns(const ObservedSession& s) {
    struct stat st {};
    if (::stat(s.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) != s.file_size) return std::nullopt;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (mtime > now - kSettledNs) return std::nullopt;
    return mtime;
}

// Which sessions of the chunk have a row recorded from a file of the same
// size and modification time. A failed look-up leaves them all to be read.
std::vector<bool> unchanged(database::Store& store, const std::vector<ObservedSession>& sessions, std::size_t from,
                            const std::vector<std::optional<std::int64_t>>& mtimes) {
    std::vector<bool> same(mtimes.size(), false);
    bool any = false;
    for (const auto& m : mtimes) any = any || m.has_value();
    if (!any) return same;
    auto lk = store.lock_open_connection();
    if (!lk) return same;
    Statements q(lk->db());
    auto matches = [&](std::size_t k, const std::optional<std::int64_t>& size, const std::optional<std::int64_t>& mtime) {
        return size && *size && *size == static_cast<std::int64_t>(sessions[from + k].file_size) && mtime && *mtime &&
               *mtime == *mtimes[k];
    };

    // One statement for the chunk where every id can be written as JSON
    // text; else, or where the engine lacks json_each, one per session.
    std::string ids = "[";
    bool as_json = true;
    for (std::size_t k = 0; k < mtimes.size() && as_json; ++k) {
        if (!mtimes[k]) continue;
        if (ids.size() > 1) ids += ',';
        as_json = append_json_string(ids, sessions[from + k].session_id);
    }
    ids += ']';
    if (auto sel = as_json ? q.get(q.select_file_states, kSelectFileStates) : Result<Stmt*>(err(""))) {
        (*sel)->bind(1, std::string_view(ids));
        std::unordered_map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> stored;
        for (;;) {
            auto row = (*sel)->step();
            if (!row) return std::vector<bool>(mtimes.size(), false);
            if (!*row) break;
            auto id = (*sel)->text(0);
            auto size = (*sel)->opt_i64(1);
            auto mtime = (*sel)->opt_i64(2);
            if (!id || !size || !mtime) return std::vector<bool>(mtimes.size(), false);
            stored.emplace(std::move(*id), std::make_pair(*size, *mtime));
        }
        sqlite3_reset((*sel)->raw());
        for (std::size_t k = 0; k < mtimes.size(); ++k) {
            if (!mtimes[k]) continue;
            auto it = stored.find(sessions[from + k].session_id);
            if (it != stored.end()) same[k] = matches(k, it->second.first, it->second.second);
        }
        return same;
    }
    for (std::size_t k = 0; k < mtimes.size(); ++k) {
        if (!mtimes[k]) continue;
        const ObservedSession& s = sessions[from + k];
        auto sel = q.get(q.select_file_state, kSelectFileState);
        if (!sel) return std::vector<bool>(mtimes.size(), false);
        (*sel)->bind(1, std::string_view(s.session_id));
        auto row = (*sel)->step();
        if (!row) return std::vector<bool>(mtimes.size(), false);
        if (*row) {
            auto size = (*sel)->opt_i64(0);
            auto mtime = (*sel)->opt_i64(1);
            same[k] = size && mtime && matches(k, *size, *mtime);
        }
        sqlite3_reset((*sel)->raw());
    }
    return same;
}

}  // namespace

Status insert_session_immediately(database::Store& store, const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash,
                                  const FactsReader& read) {
    std::vector<ObservedSession> one{{provider, project_name, session_id, file_path, file_size, file_hash}};
    return std::move(record_sessions(store, one, read).front());
}

Result<RecordedFiles> recorded_files(database::Store& store, const std::string& provider) {
    auto lk = store.lock_open_connection();
    if (!lk) return err(lk.code(), lk.error());
    Stmt* sel = nullptr;
    Statements q(lk->db());
    std::optional<Stmt> slot;
    KORVEL_TRY_ASSIGN(sel, q.get(slot, kSelectRecordedFiles));
    sel->bind(1, std::string_view(provider));
    RecordedFiles files;
    for (;;) {
        bool row = false;
        KORVEL_TRY_ASSIGN(row, sel->step());
        if (!row) break;
        std::string path;
        KORVEL_TRY_ASSIGN(path, sel->text(0));
        std::optional<std::int64_t> size, mtime;
        KORVEL_TRY_ASSIGN(size, sel->opt_i64(1));
        KORVEL_TRY_ASSIGN(mtime, sel->opt_i64(2));
        if (size && *size > 0 && mtime && *mtime) files[path] = {static_cast<std::uint64_t>(*size), *mtime};
    }
    return files;
}

std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions,
                                    const FactsReader& read) {
    return record_sessions(store, sessions, [&read](const ObservedSession& s) -> std::optional<SessionFileFacts> {
        return read(s.provider, s.file_path, FactsLimits{});
    });
}

std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions,
                                    const FactsSource& source) {
    std::vector<Status> out(sessions.size());
    DirCache dirs;
    logging::LogBatch logs;
    for (std::size_t from = 0; from < sessions.size(); from += kChunk) {
        std::size_t to = std::min(sessions.size(), from + kChunk);
        std::vector<std::optional<std::int64_t>> mtimes(to - from);
        for (std::size_t i = from; i < to; ++i) mtimes[i - from] = modified_ns(sessions[i]);
        auto same = unchanged(store, sessions, from, mtimes);
        // The files are read before the connection is taken.
        std::vector<Work> works;
        std::vector<std::size_t> at;
        // A file seen again unchanged in the same chunk shares the outcome
        // of its first sighting, as it would one call after the other.
        std::unordered_map<std::string, std::size_t> first;
        std::vector<std::pair<std::size_t, std::size_t>> repeats;
        for (std::size_t i = from; i < to; ++i) {
            const auto& m = mtimes[i - from];
            if (same[i - from]) continue;  // nothing to write, nothing to announce
            const ObservedSession& o = sessions[i];
            if (auto it = first.find(o.session_id); m && it != first.end()) {
                const Work& w = works[it->second];
                if (w.mtime_ns == m && w.in->file_path == o.file_path && w.in->file_size == o.file_size) {
                    repeats.emplace_back(i, it->second);
                    continue;
                }
            }
            // Handed facts hold while the file is as it was when they were
            // read, and a file's state is trusted only once settled.
            auto facts = o.facts && m && *m == o.facts->mtime_ns && o.facts->size == o.file_size
                             ? std::optional<SessionFileFacts>(o.facts->facts)
                             : source(o);
            if (!facts) continue;  // not written by this recording
            // No line with a time: not a session yet. Its next change is
            // read again (no row holds its size), and recorded once timed.
            if (facts->untimed) {
                if (first_untimed_report(o.file_path, o.file_size))
                    logs.add(o.provider, facts->has_lines ? "WARN" : "DEBUG",
                             "⚠ No line with a timestamp in " + to_valid_utf8(o.file_path.string()) + " (" +
                                 std::to_string(o.file_size) + " bytes); not recorded as a session until one is written");
                continue;
            }
            works.push_back(prepare(o, std::move(*facts), dirs, m));
            at.push_back(i);
            first[o.session_id] = works.size() - 1;
        }
        if (!works.empty()) write_chunk(store, works);
        for (auto [i, k] : repeats) out[i] = works[k].status;
        for (std::size_t k = 0; k < works.size(); ++k) {
            for (const auto& st : works[k].steps)
                if (st.kind == Step::Kind::Log) logs.add(st.log_name, st.level, st.text);
            out[at[k]] = std::move(works[k].status);
        }
        logs.flush();
    }
    return out;
}

}  // namespace korvel::providers::db_helpers
