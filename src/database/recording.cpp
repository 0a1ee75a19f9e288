// The recording lane: each chunk of sessions is read before the connection
// is taken, and written in one transaction (session_writes.cpp writes each
// row, project_links.cpp its project).
#include "database/recording.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "database/recording_steps.hpp"
#include "database/sqlite_util.hpp"
#include "json/json_util.hpp"
#include "logging.hpp"
#include "recording_pause.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::db_helpers {

using namespace recording;

bool first_long_line_report(const std::filesystem::path& path) {
    static std::mutex mu;
    static std::unordered_set<std::string> told;
    std::lock_guard lk(mu);
    if (told.size() >= 4096) told.clear();  // bounded: a repeat now and then is fine
    return told.insert(path.native()).second;
}

namespace {

// True the first time a file is found at this size without a session in
// it: one line per file and size, however often it is reported.
bool first_no_session_report(const std::filesystem::path& path, std::uint64_t size) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::uint64_t> told;
    std::lock_guard lk(mu);
    if (told.size() >= 4096) told.clear();  // bounded: a repeat now and then is fine
    auto [it, fresh] = told.try_emplace(path.native(), size);
    if (!fresh && it->second == size) return false;
    it->second = size;
    return true;
}

// Sessions per write transaction: bounds how long the connection is held.
constexpr std::size_t kChunk = 512;

constexpr const char* kSelectRecordedFiles =
    "SELECT file_path, file_size, file_mtime_ns FROM agent_sessions WHERE provider = ? AND file_mtime_ns IS NOT NULL";
constexpr const char* kSelectFileState =
    "SELECT file_size, file_mtime_ns, file_path FROM agent_sessions WHERE session_id = ?";
// The same for a chunk at once, its ids given as a JSON array of strings.
constexpr const char* kSelectFileStates =
    "SELECT j.value, a.file_size, a.file_mtime_ns, a.file_path FROM json_each(?1) AS j CROSS JOIN agent_sessions AS a "
    "ON a.session_id = j.value";

// The file each of a chunk's session ids is recorded with, the ids given as
// a JSON array of strings.
constexpr const char* kSelectIdPaths =
    "SELECT j.value, a.file_path FROM json_each(?1) AS j CROSS JOIN agent_sessions AS a ON a.session_id = j.value";
// The rows holding files, their paths given as a JSON array of strings;
// oldest first. No index holds the path: a scan, asked only for files whose
// id has no row of theirs.
constexpr const char* kSelectPathOwners =
    "SELECT file_path, provider, session_id FROM agent_sessions WHERE file_path IN (SELECT value FROM json_each(?1)) "
    "ORDER BY created_at, rowid";
constexpr const char* kSelectProviderPaths =
    "SELECT file_path, session_id FROM agent_sessions WHERE provider = ? ORDER BY created_at, rowid";

// The rows of (path, provider, session id) one query gives, by path.
using Owners = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

// The id a session file is recorded under: its own when a row of that id
// holds it, else that of the oldest row of its provider that holds it, else
// its own.
const std::string* owner_id(const Owners& owners, const std::string& path, const ObservedSession& s) {
    auto it = owners.find(path);
    if (it == owners.end()) return nullptr;
    const std::string* other = nullptr;
    for (const auto& [provider, id] : it->second) {
        if (provider != s.provider) continue;
        if (id == s.session_id) return nullptr;
        if (!other) other = &id;
    }
    return other;
}

// One row per session file: a file already recorded under another id (by an
// older version that took a resumed Claude Code session's first "sessionId",
// say) is recorded under that row's id again, which the server may know,
// rather than as a second session. A failed look-up leaves the ids as given.
void take_recorded_ids(database::Store& store, std::vector<ObservedSession>& chunk) {
    std::vector<std::string> paths(chunk.size());
    std::string ids = "[";
    bool any = false;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (chunk[k].id_checked) continue;
        paths[k] = to_valid_utf8(chunk[k].file_path.string());
        if (any) ids += ',';
        any = true;
        if (!append_json_string(ids, chunk[k].session_id)) return;
    }
    if (!any) return;
    ids += ']';
    auto lk = store.lock_open_connection();
    if (!lk) return;
    Statements q(lk->db());
    // First by id (indexed): a session whose row holds its file is done.
    std::unordered_map<std::string, std::string> path_of_id;
    {
        std::optional<Stmt> slot;
        auto sel = q.get(slot, kSelectIdPaths);
        if (!sel) return;
        (*sel)->bind(1, std::string_view(ids));
        for (;;) {
            auto row = (*sel)->step();
            if (!row) return;
            if (!*row) break;
            auto id = (*sel)->text(0);
            auto path = (*sel)->opt_text(1);
            if (!id || !path) return;
            path_of_id.emplace(std::move(*id), path->value_or(""));
        }
    }
    std::string unknown = "[";
    bool lookup = false;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (chunk[k].id_checked) continue;
        auto it = path_of_id.find(chunk[k].session_id);
        if (it != path_of_id.end() && it->second == paths[k]) continue;
        if (lookup) unknown += ',';
        lookup = true;
        if (!append_json_string(unknown, paths[k])) return;
    }
    if (!lookup) return;
    unknown += ']';
    Owners owners;
    std::optional<Stmt> slot;
    auto sel = q.get(slot, kSelectPathOwners);
    if (!sel) return;
    (*sel)->bind(1, std::string_view(unknown));
    for (;;) {
        auto row = (*sel)->step();
        if (!row) return;
        if (!*row) break;
        auto path = (*sel)->text(0);
        auto provider = (*sel)->text(1);
        auto id = (*sel)->text(2);
        if (!path || !provider || !id) return;
        owners[std::move(*path)].emplace_back(std::move(*provider), std::move(*id));
    }
    for (std::size_t k = 0; k < chunk.size(); ++k)
        if (!chunk[k].id_checked)
            if (const std::string* id = owner_id(owners, paths[k], chunk[k])) chunk[k].session_id = *id;
}

// What a file looked like for choosing between two files of one session.
struct FileTime {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
};

std::optional<FileTime> file_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_size)};
}

// One session in two files (a project folder copied with the old one kept,
// a backup beside the original): its row is recorded from the file written
// last, which holds all the session said, and the other is no second row.
// `older` marks the chunk's sessions not to be written (another file of
// theirs, in the chunk or the one their row holds, is newer; or the same
// as the row's, as a plain copy is); `takes_over` those whose row holds
// an older file of theirs and is to follow them.
struct Copies {
    std::vector<bool> older, takes_over;
};

Copies choose_copies(database::Store& store, const std::vector<ObservedSession>& chunk) {
    Copies out{std::vector<bool>(chunk.size(), false), std::vector<bool>(chunk.size(), false)};
    std::vector<std::optional<FileTime>> times(chunk.size());
    std::vector<std::string> paths(chunk.size());
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        paths[k] = to_valid_utf8(chunk[k].file_path.string());
        times[k] = file_time(chunk[k].file_path.string());
    }
    // Within the chunk: of one id's files, the newest (the first of equals).
    std::unordered_map<std::string, std::size_t> newest;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (!times[k]) continue;
        auto [it, fresh] = newest.try_emplace(chunk[k].session_id, k);
        if (fresh || paths[it->second] == paths[k]) continue;
        if (times[k]->mtime_ns > times[it->second]->mtime_ns) {
            out.older[it->second] = true;
            it->second = k;
        } else {
            out.older[k] = true;
        }
    }
    // Against the file the row holds, while that is still there.
    std::string ids = "[";
    for (const auto& [id, k] : newest) {
        if (ids.size() > 1) ids += ',';
        if (!append_json_string(ids, id)) return out;
    }
    ids += ']';
    if (newest.empty()) return out;
    auto lk = store.lock_open_connection();
    if (!lk) return out;
    Statements q(lk->db());
    std::optional<Stmt> slot;
    auto sel = q.get(slot, kSelectIdPaths);
    if (!sel) return out;
    (*sel)->bind(1, std::string_view(ids));
    for (;;) {
        auto row = (*sel)->step();
        if (!row || !*row) break;
        auto id = (*sel)->text(0);
        auto stored = (*sel)->opt_text(1);
        if (!id || !stored || !*stored) continue;
        auto it = newest.find(*id);
        if (it == newest.end()) continue;
        const std::size_t k = it->second;
        if (**stored == paths[k]) continue;
        auto held = file_time(**stored);
        if (!held) continue;  // gone: the row moves to this file (moved_away)
        if (times[k]->mtime_ns > held->mtime_ns && times[k]->size != held->size)
            out.takes_over[k] = true;
        else
            out.older[k] = true;
    }
    return out;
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

// Tells the process's recording pause how the chunk's write went: the
// disk failing it pauses recording, a write that went through ends a pause.
void report_write(database::Store& store, const std::vector<Work>& works, const std::vector<bool>& failed_before) {
    // A program closing gives up its waits for a held store: no pause then.
    if (store.waits_stopped()) return;
    bool wrote = false;
    for (std::size_t i = 0; i < works.size(); ++i) {
        if (failed_before[i]) continue;
        if (!works[i].failed) {
            wrote = true;
            continue;
        }
        Error e{works[i].status.error(), works[i].status.code()};
        if (is_write_failure(e)) {
            recording_pause().failed(e, store.path().parent_path());
            return;
        }
    }
    if (!wrote) return;
    recording_pause().succeeded();
    writes_work_again();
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
    // A file moved keeps its size and time (a rename): its row is written
    // all the same, to follow it.
    auto matches = [&](std::size_t k, const std::optional<std::int64_t>& size, const std::optional<std::int64_t>& mtime,
                       const std::optional<std::string>& path) {
        return size && *size && *size == static_cast<std::int64_t>(sessions[from + k].file_size) && mtime && *mtime &&
               *mtime == *mtimes[k] && !moved_away(path, to_valid_utf8(sessions[from + k].file_path.string()));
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
        struct State {
            std::optional<std::int64_t> size, mtime;
            std::optional<std::string> path;
        };
        std::unordered_map<std::string, State> stored;
        for (;;) {
            auto row = (*sel)->step();
            if (!row) return std::vector<bool>(mtimes.size(), false);
            if (!*row) break;
            auto id = (*sel)->text(0);
            auto size = (*sel)->opt_i64(1);
            auto mtime = (*sel)->opt_i64(2);
            auto path = (*sel)->opt_text(3);
            if (!id || !size || !mtime || !path) return std::vector<bool>(mtimes.size(), false);
            stored.emplace(std::move(*id), State{*size, *mtime, std::move(*path)});
        }
        sqlite3_reset((*sel)->raw());
        for (std::size_t k = 0; k < mtimes.size(); ++k) {
            if (!mtimes[k]) continue;
            auto it = stored.find(sessions[from + k].session_id);
            if (it != stored.end()) same[k] = matches(k, it->second.size, it->second.mtime, it->second.path);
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
            auto path = (*sel)->opt_text(2);
            same[k] = size && mtime && path && matches(k, *size, *mtime, *path);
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

Status take_recorded_ids(database::Store& store, const std::string& provider, std::vector<ObservedSession>& sessions) {
    Owners owners;
    {
        auto lk = store.lock_open_connection();
        if (!lk) return err(lk.code(), lk.error());
        Statements q(lk->db());
        std::optional<Stmt> slot;
        Stmt* sel = nullptr;
        KORVEL_TRY_ASSIGN(sel, q.get(slot, kSelectProviderPaths));
        sel->bind(1, std::string_view(provider));
        for (;;) {
            bool row = false;
            KORVEL_TRY_ASSIGN(row, sel->step());
            if (!row) break;
            std::string path, id;
            KORVEL_TRY_ASSIGN(path, sel->text(0));
            KORVEL_TRY_ASSIGN(id, sel->text(1));
            owners[std::move(path)].emplace_back(provider, std::move(id));
        }
    }
    for (auto& s : sessions) {
        if (s.provider != provider) continue;
        if (const std::string* id = owner_id(owners, to_valid_utf8(s.file_path.string()), s)) s.session_id = *id;
        s.id_checked = true;
    }
    return {};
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

namespace {

// The write failure logged last, while further ones of its cause are counted.
struct FailureRun {
    std::mutex mu;
    std::string provider;    // whose log told it
    std::string cause;       // empty: none
    std::uint64_t more = 0;  // failed the same way since
};

FailureRun& failure_run() {
    // Never destroyed: threads still writing at exit may report to it.
    static auto* run = new FailureRun();
    return *run;
}

void log_run_end(const std::string& provider, const std::string& cause, std::uint64_t more, const char* how) {
    (void)logging::log_provider_event(provider, logging::Level::Info,
                                      std::string(how) + " after \"" + cause + "\" (" + std::to_string(more) +
                                          " more writes failed meanwhile)");
}

}  // namespace

void writes_work_again() {
    FailureRun& r = failure_run();
    std::string provider, cause;
    std::uint64_t more = 0;
    {
        std::lock_guard lk(r.mu);
        if (r.cause.empty()) return;
        provider = std::move(r.provider);
        cause = std::exchange(r.cause, {});
        more = std::exchange(r.more, 0);
    }
    log_run_end(provider, cause, more, "Database writes work again");
}

void log_handler_error(const std::string& provider, const Error& e) {
    if (e.message == database::kNoConnection || !is_write_failure(e)) return log_handler_error(provider, e.message);
    FailureRun& r = failure_run();
    std::string ended_provider, ended_cause;
    std::uint64_t ended_more = 0;
    {
        std::lock_guard lk(r.mu);
        if (r.cause == e.message) {
            ++r.more;
            return;
        }
        if (!r.cause.empty()) {
            ended_provider = r.provider;
            ended_cause = r.cause;
            ended_more = r.more;
        }
        r.provider = provider;
        r.cause = e.message;
        r.more = 0;
    }
    if (!ended_cause.empty()) log_run_end(ended_provider, ended_cause, ended_more, "Database writes fail otherwise");
    (void)logging::log_provider_event(provider, logging::Level::Error,
                                      "Database handler error: " + e.message +
                                          "; further writes failing the same way are counted until one works");
}

void log_handler_error(const std::string& provider, const std::string& error) {
    if (error == database::kNoConnection) {
        static std::atomic<bool> told{false};
        if (told.exchange(true)) return;
        (void)logging::log_provider_event(provider, logging::Level::Error,
                                          "Database handler error: " + error +
                                              "; changed sessions are not recorded while the session database is "
                                              "closed (said once)");
        return;
    }
    (void)logging::log_provider_event(provider, logging::Level::Error, "Database handler error: " + error);
}

std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions,
                                    const FactsReader& read) {
    return record_sessions(store, sessions, [&read](const ObservedSession& s) -> std::optional<SessionFileFacts> {
        return read(s.provider, s.file_path, FactsLimits{});
    });
}

std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& given,
                                    const FactsSource& source, std::vector<std::string>* recorded_as) {
    std::vector<Status> out(given.size());
    if (recorded_as) recorded_as->assign(given.size(), std::string());
    DirCache dirs;
    logging::LogBatch logs;
    for (std::size_t from = 0; from < given.size(); from += kChunk) {
        std::size_t to = std::min(given.size(), from + kChunk);
        // Indexed from `from` on, as the chunk's sessions with their row's ids.
        std::vector<ObservedSession> chunk(given.begin() + static_cast<std::ptrdiff_t>(from),
                                           given.begin() + static_cast<std::ptrdiff_t>(to));
        take_recorded_ids(store, chunk);
        const Copies copies = choose_copies(store, chunk);
        auto at_chunk = [&](std::size_t i) -> const ObservedSession& { return chunk[i - from]; };
        if (recorded_as)
            for (std::size_t i = from; i < to; ++i) (*recorded_as)[i] = at_chunk(i).session_id;
        std::vector<std::optional<std::int64_t>> mtimes(to - from);
        for (std::size_t i = from; i < to; ++i) mtimes[i - from] = modified_ns(at_chunk(i));
        auto same = unchanged(store, chunk, 0, mtimes);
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
            if (copies.older[i - from]) continue;  // its row is another file's, written later
            const ObservedSession& o = at_chunk(i);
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
            // No record of the provider: not a session yet. Its next change
            // is read again (no row holds its size), and recorded once it
            // holds one, with its times or without.
            if (facts->no_session) {
                if (first_no_session_report(o.file_path, o.file_size))
                    logs.add(o.provider, facts->has_lines ? "WARN" : "DEBUG",
                             "⚠ No session record in " + to_valid_utf8(o.file_path.string()) + " (" +
                                 std::to_string(o.file_size) + " bytes); not recorded as a session until one is written");
                if (recorded_as) (*recorded_as)[i].clear();
                continue;
            }
            works.push_back(prepare(o, std::move(*facts), dirs, m));
            works.back().takes_over = copies.takes_over[i - from];
            at.push_back(i);
            first[o.session_id] = works.size() - 1;
        }
        if (!works.empty()) {
            std::vector<bool> failed_before(works.size());
            for (std::size_t k = 0; k < works.size(); ++k) failed_before[k] = works[k].failed;
            write_chunk(store, works);
            report_write(store, works, failed_before);
        }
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
