#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include "database/recording_steps.hpp"
#include "util/file_io.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::db_helpers::recording {
namespace {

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

// A session recorded after the fact is stamped with what its repository had
// checked out at its start and end: today's HEAD would give it today's edits.
void stamp_from_history(Work& w, DirCache& dirs) {
    auto c = git_history::session_commits(dirs.timeline(*w.facts.cwd), opt_millis(w.facts.start),
                                          opt_millis(w.facts.end));
    w.branch = std::move(c.branch);
    w.first_commit = std::move(c.first_commit);
    w.commit = std::move(c.latest_commit);
}

constexpr const char* kInsertSession =
    "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, file_hash, "
    "session_start_time, session_end_time, duration_ms, cwd, git_branch, first_commit_hash, latest_commit_hash, "
    "processing_status, synced_to_server, created_at, uploaded_at, project_id, recorded_from_history, file_mtime_ns) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?, ?, ?)";
constexpr const char* kSelectStored =
    "SELECT session_start_time, session_end_time, cwd, git_branch, first_commit_hash, latest_commit_hash, "
    "recorded_from_history, file_path, project_name FROM agent_sessions WHERE session_id = ?";
// A re-read that finds the content as recorded (size, hash and times; the
// SET side sees the old row) leaves the sync state and the derived statuses
// alone, so a synced session is not posted again for nothing. Changed content
// is unsynced and loses an earlier failure: it gets fresh tries. A session
// the user took out of the queue (synced_to_server 2) stays out.
#define KORVEL_SAME_CONTENT \
    "(file_size IS ?1 AND file_hash IS ?2 AND session_start_time IS ?3 AND session_end_time IS ?4)"
constexpr const char* kUpdateSession =
    "UPDATE agent_sessions SET file_size = ?, file_hash = ?, session_start_time = ?, session_end_time = ?, "
    "duration_ms = ?, cwd = ?, git_branch = ?, first_commit_hash = ?, latest_commit_hash = ?, uploaded_at = ?, "
    "synced_to_server = CASE WHEN synced_to_server = 2 THEN 2 WHEN " KORVEL_SAME_CONTENT
    " THEN synced_to_server ELSE 0 END, "
    "sync_failed_reason = CASE WHEN synced_to_server = 2 OR " KORVEL_SAME_CONTENT
    " THEN sync_failed_reason ELSE NULL END, "
    "core_metrics_status = CASE WHEN " KORVEL_SAME_CONTENT " THEN core_metrics_status ELSE 'pending' END, "
    "processing_status = CASE WHEN " KORVEL_SAME_CONTENT " THEN processing_status ELSE 'pending' END, "
    "project_id = COALESCE(?, project_id), project_name = COALESCE(?, ?, project_name), "
    "recorded_from_history = CASE WHEN ? THEN recorded_from_history ELSE 0 END, file_mtime_ns = ?, "
    "file_path = COALESCE(?, file_path), file_name = COALESCE(?, file_name) WHERE session_id = ?";
#undef KORVEL_SAME_CONTENT
// A synced session that moved or changed project goes to the server again
// (its content is there already, so only the row is sent), once.
constexpr const char* kResendMoved =
    "UPDATE agent_sessions SET synced_to_server = 0 WHERE session_id = ? AND synced_to_server = 1";
struct Stored {
    bool found = false;
    std::optional<std::int64_t> start, end;
    std::optional<std::string> cwd, branch, first_commit, latest_commit;
    bool from_history = false;
    std::optional<std::string> file_path, project_name;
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
        KORVEL_TRY_ASSIGN(stored.file_path, sel->opt_text(7));
        KORVEL_TRY_ASSIGN(stored.project_name, sel->opt_text(8));
    }
    sqlite3_reset(sel->raw());
    return stored;
}

// A new row, linked to its project when there is one.
Status insert_row(Statements& q, const Work& w, const ProjectLink& link, std::int64_t size, std::int64_t now) {
    const ObservedSession& s = *w.in;
    const auto& facts = w.facts;
    const std::optional<std::string>& first_commit = s.from_history ? w.first_commit : w.commit;
    Stmt* ins = nullptr;
    KORVEL_TRY_ASSIGN(ins, q.get(q.insert_session, kInsertSession));
    std::string row_id = ids::new_uuid_v4();
    std::string file_path = to_valid_utf8(s.file_path.string());
    ins->bind(1, std::string_view(row_id))
        .bind(2, std::string_view(s.provider))
        .bind(3, std::string_view(link.id ? link.meta->name : s.project_name))
        .bind(4, std::string_view(s.session_id))
        .bind(5, std::string_view(w.file_name))
        .bind(6, std::string_view(file_path))
        .bind(7, size)
        .bind(8, s.file_hash)
        .bind(9, opt_millis(facts.start))
        .bind(10, opt_millis(facts.end))
        .bind(11, w.duration)
        .bind(12, facts.cwd)
        .bind(13, w.branch)
        .bind(14, first_commit)
        .bind(15, w.commit)
        .bind(16, now)
        .bind(17, now)
        .bind(18, link.id)
        .bind(19, static_cast<std::int64_t>(s.from_history))
        .bind(20, w.mtime_ns);
    auto inserted = ins->run();
    sqlite3_reset(ins->raw());
    return inserted;
}

void log_inserted(Work& w) {
    const ObservedSession& s = *w.in;
    const auto& facts = w.facts;
    w.log("database", "INFO", "✓ Inserted session " + s.session_id + " into local database");
    w.steps.push_back({Step::Kind::Session, "", "", s.session_id, facts.end.has_value(), true});
    std::string summary = w.duration ? " | Start: " + hms(*facts.start) + ", End: " + hms(*facts.end) +
                                           ", Duration: " + std::to_string(*w.duration) + "ms"
                                     : std::string(" | No timing data extracted");
    w.log(s.provider, "INFO", "💾 Session " + s.session_id + " saved to local database" + summary);
}

// A re-read merged into the known row: what it did not find is kept as stored.
Status merge_into_row(Statements& q, Work& w, const ProjectLink& link, Stored stored, std::int64_t size,
                      std::int64_t now) {
    const ObservedSession& s = *w.in;
    const auto& facts = w.facts;
    const std::optional<std::string>& first_commit = s.from_history ? w.first_commit : w.commit;
    w.log(s.provider, "DEBUG", "Session " + s.session_id + " already exists, updating instead");
    // Written even when the update then fails, as it was said first.
    w.read_steps = w.steps.size();

    // Written by another connection since the look-up.
    if (!stored.found) KORVEL_TRY_ASSIGN(stored, read_stored(q, s.session_id));
    // The times are those of what the file holds now: a file truncated and
    // written again, or replaced, starts where its first timed line says.
    // A read that found none keeps what the row knows.
    std::optional<std::int64_t> start = facts.start ? opt_millis(facts.start) : stored.start;
    std::optional<std::int64_t> end = facts.end ? opt_millis(facts.end) : stored.end;
    std::optional<std::int64_t> duration;
    if (start && end) {
        std::int64_t d = (facts.start && facts.end) ? database::millis_between(*facts.start, *facts.end) : *end - *start;
        duration = d < 0 ? 0 : d;
    }
    auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a ? a : b; };
    // A row only ever read from history takes its first commit from history
    // again, which also mends rows stamped with HEAD by earlier imports.
    bool restamp = s.from_history && stored.from_history;
    std::optional<std::string> linked_name;
    if (link.id) linked_name = link.meta->name;
    // A session recorded before its folder was known (a Gemini chat that
    // names none, before another chat of its project does) takes the name
    // that comes with the folder: one project, one name.
    std::optional<std::string> named_with_cwd;
    if (!stored.cwd && facts.cwd) named_with_cwd = s.project_name;
    // A file moved (its project folder renamed, or the file moved to
    // another) takes the row along: its path, name, folder and project are
    // those of where it is now, so the transcript opens and the session
    // counts for the project it is in.
    std::optional<std::string> moved_to, moved_name;
    std::optional<std::string> cwd = pick(stored.cwd, facts.cwd);
    std::string now_at = to_valid_utf8(s.file_path.string());
    const bool moved = moved_away(stored.file_path, now_at);
    if (moved || (w.takes_over && stored.file_path && *stored.file_path != now_at)) {
        moved_to = std::move(now_at);
        moved_name = w.file_name;
        named_with_cwd = s.project_name;
        cwd = pick(facts.cwd, stored.cwd);
        w.log("database", "INFO",
              moved ? "↪ Session " + s.session_id + " moved from " + *stored.file_path + " to " + *moved_to
                    : "⧉ Session " + s.session_id + " is recorded from " + *moved_to + ", written after " +
                          *stored.file_path + " (one session in two files)");
    }
    Stmt* up = nullptr;
    KORVEL_TRY_ASSIGN(up, q.get(q.update_session, kUpdateSession));
    up->bind(1, size)
        .bind(2, s.file_hash)
        .bind(3, start)
        .bind(4, end)
        .bind(5, duration)
        .bind(6, cwd)
        .bind(7, pick(w.branch, stored.branch))
        .bind(8, restamp ? pick(first_commit, stored.first_commit) : pick(stored.first_commit, first_commit))
        .bind(9, pick(w.commit, stored.latest_commit))
        .bind(10, now)
        .bind(11, link.id)
        .bind(12, linked_name)
        .bind(13, named_with_cwd)
        .bind(14, static_cast<std::int64_t>(s.from_history))
        .bind(15, w.mtime_ns)
        .bind(16, moved_to)
        .bind(17, moved_name)
        .bind(18, std::string_view(s.session_id));
    KORVEL_TRY(up->run());
    const std::optional<std::string>& project_now = linked_name ? linked_name : named_with_cwd ? named_with_cwd : stored.project_name;
    if (moved_to || project_now != stored.project_name) {
        Stmt* resend = nullptr;
        KORVEL_TRY_ASSIGN(resend, q.get(q.resend_moved, kResendMoved));
        resend->bind(1, std::string_view(s.session_id));
        auto sent = resend->run();
        sqlite3_reset(resend->raw());
        KORVEL_TRY(std::move(sent));
    }
    w.log("database", "DEBUG",
          "↻ Updated session " + s.session_id + " (size: " + std::to_string(s.file_size) + " bytes, needs re-sync)");
    w.steps.push_back({Step::Kind::Session, "", "", s.session_id, facts.end && !stored.end, false});
    w.log(s.provider, "DEBUG", "↻ Session " + s.session_id + " updated in database");
    return {};
}

}  // namespace

bool moved_away(const std::optional<std::string>& stored, const std::string& now) {
    if (!stored || stored->empty() || *stored == now) return false;
    struct stat st {};
    if (::lstat(stored->c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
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

Status write_one(Statements& q, Work& w, bool careful, std::int64_t now) {
    const ObservedSession& s = *w.in;
    if (s.file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return err("Integer " + std::to_string(s.file_size) + " out of range at index 7");
    const auto size = static_cast<std::int64_t>(s.file_size);

    // The project first, so that the session row is written once with its link.
    ProjectLink link;
    KORVEL_TRY_ASSIGN(link, link_project(q, w, careful, now));
    // Looked up first: an insert refused by the unique index would cost a
    // statement rollback for every known session.
    Stored stored;
    KORVEL_TRY_ASSIGN(stored, read_stored(q, s.session_id));
    Status inserted = stored.found ? Status(err(ErrorCode::AlreadyExists, "known")) : insert_row(q, w, link, size, now);
    if (inserted) {
        log_inserted(w);
    } else {
        if (inserted.code() != ErrorCode::AlreadyExists) return inserted;
        KORVEL_TRY(merge_into_row(q, w, link, std::move(stored), size, now));
    }
    return finish_project_link(q, w, link);
}

}  // namespace korvel::providers::db_helpers::recording
