#include "providers/catch_up.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/sqlite_util.hpp"
#include "logging.hpp"
#include "providers/claude_code/watcher.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "providers/opencode/parser.hpp"
#include "providers/session_scanner.hpp"
#include "providers/transcript_cache.hpp"
#include "settings.hpp"
#include "util/paths.hpp"

namespace korvel::providers::catch_up {
namespace {

constexpr const char* kTarget = "korvel_desktop::catch_up";

struct StoredFile {
    std::int64_t size = 0;
    std::int64_t recorded_at = 0;  // uploaded_at: when the row was last written
};
using StoredFiles = std::map<std::string, StoredFile>;

Result<StoredFiles> stored_files(database::Store& store, const char* provider) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = database::Stmt::prepare(
        lk->db(), "SELECT file_path, file_size, COALESCE(uploaded_at, created_at) FROM agent_sessions WHERE provider = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, std::string_view(provider));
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

fs::path home_of(const ProviderConfig& cfg) { return config::expand_tilde(cfg.homeDirectory); }

std::int64_t mtime_millis(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// New to the store, of another size, or written after its row was.
bool changed(const StoredFiles& stored, const fs::path& path, const struct stat& st) {
    auto it = stored.find(path_text(path));
    if (it == stored.end()) return true;
    return it->second.size != static_cast<std::int64_t>(st.st_size) || mtime_millis(st) > it->second.recorded_at;
}

// Regular files below dir, not following links into other trees.
template <class F>
void each_file(const fs::path& dir, const std::atomic<bool>& stop, F f) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && !stop.load(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) f(it->path(), st);
    }
}

// Hands each found session to the database handler, as a watcher would: it
// is the one writer of watched sessions, so a file that grows right now is
// recorded in the order its sizes were seen, never with an older size last.
class Publisher {
public:
    Publisher(const events::EventBus& bus, const std::atomic<bool>& stop) : bus_(bus), stop_(stop) {}
    void operator()(const char* provider, const FileChangeEvent& ev) {
        // Never run so far ahead of the handlers that the bus drops events.
        while (bus_.backlog() > bus_.capacity() / 2 && !stop_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (stop_.load()) return;
        if (bus_.publish(provider, events::SessionUpdated{ev.session_id, ev.project_name, ev.path, ev.file_size, true})) ++sent_;
    }
    std::size_t sent() const { return sent_; }

private:
    const events::EventBus& bus_;
    const std::atomic<bool>& stop_;
    std::size_t sent_ = 0;
};

// What one provider's pass works with. A session that needs more than a
// quick reading goes to `later`, run once every provider's quick ones are
// handed on, so one long file never holds up the others.
struct Pass {
    const std::atomic<bool>& stop;
    Publisher& out;
    const Options& options;
    std::vector<std::function<void()>>& later;

    bool stopped() const { return stop.load(); }
    bool quick_size(std::uint64_t bytes) const { return bytes <= options.quick_bytes; }
    std::chrono::steady_clock::time_point quick_deadline() const {
        return std::chrono::steady_clock::now() + options.quick_time;
    }
};

void claude_code(const ProviderConfig& cfg, const StoredFiles& stored, Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    Publisher& out = pass.out;
    fs::path projects = home_of(cfg) / "projects";
    ProjectFilter filter(cfg);
    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    for (; !ec && it != end && !stop.load(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || !filter.allows(name) || !it->is_directory(ec)) continue;
        each_file(it->path(), stop, [&](const fs::path& p, const struct stat& st) {
            if (!changed(stored, p, st)) return;
            if (auto ev = claude_code::ClaudeWatcher::resolve_path(projects, p, true))
                out("claude-code", *ev);
        });
    }
}

void codex(const ProviderConfig& cfg, const StoredFiles& stored, Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    Publisher& out = pass.out;
    fs::path sessions = home_of(cfg) / "sessions";
    ProjectFilter filter(cfg);
    each_file(sessions, stop, [&](const fs::path& p, const struct stat& st) {
        if (!changed(stored, p, st)) return;
        if (auto ev = codex::resolve_session_file(sessions, filter, p)) out("codex", *ev);
    });
}

// Copilot's recorded file is the snapshot: a document whose size differs
// from the one its snapshot was made from, or whose snapshot the store does
// not hold as it is, goes through the watcher's own processing again.
void github_copilot(const ProviderConfig& cfg, const StoredFiles& stored, Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    fs::path dir = home_of(cfg) / "history-session-state";
    if (!path_exists(dir)) return;
    auto made_snapshots = github_copilot::SnapshotManager::create();
    if (!made_snapshots) return;
    auto snapshots = std::make_shared<github_copilot::SnapshotManager>(std::move(made_snapshots).value());
    std::map<std::string, std::pair<std::uint64_t, std::string>> made;  // document -> (size, snapshot id)
    {
        auto locked = snapshots->load_metadata_locked();
        if (!locked) return;
        for (auto& [key, entry] : locked->metadata.sessions)
            if (auto active = entry.get_active_snapshot_mut())
                made[key] = {(*active)->last_source_file_size, (*active)->snapshot_id};
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end && !stop.load(); it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st;
        if (!github_copilot::is_session_file(dir, p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto m = made.find(p.filename().string());
        bool current = false;
        if (m != made.end() && m->second.first == static_cast<std::uint64_t>(st.st_size)) {
            fs::path snap = snapshots->get_snapshot_path(m->second.second);
            struct stat ss;
            current = ::stat(snap.c_str(), &ss) == 0 && !changed(stored, snap, ss);
        }
        if (current) continue;
        // A document is read and parsed whole: a long one waits for the others.
        auto process = [&pass, snapshots, p, cfg] {
            if (pass.stopped()) return;
            auto ev = github_copilot::process_copilot_file(*snapshots, p, cfg);
            if (!ev) {
                watcher_log("github-copilot",
                            ev.code() == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                            "Failed to process copilot file " + path_text(p) + ": " + ev.error());
                return;
            }
            if (*ev) pass.out("github-copilot", **ev);
        };
        if (pass.quick_size(static_cast<std::uint64_t>(st.st_size)))
            process();
        else
            pass.later.push_back(std::move(process));
    }
}

// Gemini Code and OpenCode: the store records the cached transcript, made
// from the provider's own files. A session is converted again only when a
// source changed since its transcript was written, or when the store does
// not hold that transcript as it is (a kill between the two, say).

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The status change time moves with every write, rename and restore too,
// also when a copy keeps its old modification time.
std::int64_t change_nanos(const struct stat& st) { return std::max(nanos(st.st_mtim), nanos(st.st_ctim)); }

// Changes within one clock tick share a time: an equal time counts as later.
bool transcript_current(const StoredFiles& stored, const fs::path& cached, std::int64_t source_change) {
    struct stat st;
    if (::lstat(cached.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return nanos(st.st_mtim) > source_change && !changed(stored, cached, st);
}

// Tells what became of one chat's conversion; true when it ran out of time.
bool gemini_done(Pass& pass, const fs::path& chat, Result<FileChangeEvent> ev) {
    if (ev) {
        pass.out("gemini-code", *ev);
        return false;
    }
    if (ev.code() == ErrorCode::Timeout) return true;
    // Over the size cap is the chat's own doing: a warning, as the watcher says it.
    watcher_log("gemini-code", ev.code() == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                "Failed to convert Gemini chat " + path_text(chat) + " to JSONL: " + ev.error());
    return false;
}

void gemini_code(const ProviderConfig& cfg, const StoredFiles& stored, Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    const fs::path tmp = home_of(cfg) / "tmp";
    if (!path_exists(tmp)) return;
    auto cache = transcript_cache::prepare_directory("gemini-code");
    auto projects = session_scanner::list_directory(tmp);
    if (!cache || !projects) return;
    ProjectFilter filter(cfg);
    gemini_code::FollowedProjects followed{filter.all(), {filter.selected().begin(), filter.selected().end()}};
    for (const auto& hash : *projects) {
        const fs::path chats = tmp / hash / "chats";
        struct stat st;
        if (stop.load()) return;
        if (!followed.follows(hash) || ::lstat(chats.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto names = session_scanner::list_directory(chats);
        if (!names) continue;
        for (const auto& name : *names) {
            const fs::path p = chats / name;
            if (stop.load()) return;
            if (!gemini_code::GeminiWatcher::chat_file_project(tmp, p, followed)) continue;
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::string id = file_utils::extract_session_id_from_filename(p);
            if (transcript_current(stored, transcript_cache::file_of(*cache, id), change_nanos(st))) continue;
            // The whole reading of a long chat waits for the others.
            auto slow = [&pass, p, hash] {
                gemini_code::ConversionLimits limits;
                limits.stop = [&pass] { return pass.stopped(); };
                (void)gemini_done(pass, p, gemini_code::GeminiWatcher::convert_chat_file(p, hash, limits));
            };
            if (pass.quick_size(static_cast<std::uint64_t>(st.st_size))) {
                gemini_code::ConversionLimits limits;
                limits.stop = [&pass, deadline = pass.quick_deadline()] {
                    return pass.stopped() || std::chrono::steady_clock::now() >= deadline;
                };
                if (!gemini_done(pass, p, gemini_code::GeminiWatcher::convert_chat_file(p, hash, limits))) continue;
                if (stop.load()) return;
            }
            pass.later.push_back(std::move(slow));
        }
    }
}

// The latest change of a directory and of the entries in it, links not
// followed; 0 when it is not a directory. The record file names it holds
// go to `records` when given.
std::int64_t latest_change_in(const fs::path& dir, std::vector<std::string>* records) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    struct stat st;
    std::int64_t latest = ::fstat(fd, &st) == 0 ? change_nanos(st) : 0;
    while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == ".." || ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        latest = std::max(latest, change_nanos(st));
        if (records && S_ISREG(st.st_mode) && opencode::is_record_file_name(name)) records->push_back(std::move(name));
    }
    ::closedir(d);
    return latest;
}

// Every record an OpenCode session's transcript is made of: its project,
// its session record, its messages and their parts (part/<message id>/, the
// message's id being its file's name as OpenCode writes them).
std::int64_t opencode_source_change(const fs::path& storage, const std::string& project_id,
                                    const std::string& session_id) {
    std::int64_t latest = 0;
    for (const auto& p :
         {storage / "project" / (project_id + ".json"), storage / "session" / project_id / (session_id + ".json")}) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) latest = std::max(latest, change_nanos(st));
    }
    std::vector<std::string> messages;
    latest = std::max(latest, latest_change_in(storage / "message" / session_id, &messages));
    for (const auto& m : messages) {
        const std::string id = opencode::record_id(m);
        if (transcript_cache::is_plain_component(id))
            latest = std::max(latest, latest_change_in(storage / "part" / id, nullptr));
    }
    return latest;
}

// One session into the cache; true when it needs more than `bounds` allow.
bool opencode_convert(Pass& pass, const opencode::OpenCodeParser& parser, const fs::path& cache,
                      const std::string& id, const opencode::ConvertBounds& bounds) {
    const fs::path file = transcript_cache::file_of(cache, id);
    auto parsed = parser.write_session(id, file, bounds);
    if (parsed) {
        pass.out("opencode", FileChangeEvent{file, parsed->project_name, parsed->session_id, parsed->transcript_bytes});
        return false;
    }
    if (parsed.code() == ErrorCode::Busy) return true;
    if (parsed.code() == ErrorCode::Unavailable) return false;  // stopped
    watcher_log("opencode", parsed.code() == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                "Failed to aggregate session " + id + ": " + parsed.error());
    return false;
}

void opencode(const ProviderConfig& cfg, const StoredFiles& stored, Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    const fs::path storage = home_of(cfg) / "storage";
    if (!path_exists(storage)) return;
    auto made_cache = transcript_cache::prepare_directory("opencode");
    if (!made_cache) return;
    const fs::path cache = *made_cache;
    auto shared_parser = std::make_shared<opencode::OpenCodeParser>(storage);
    const opencode::OpenCodeParser& parser = *shared_parser;
    auto projects = parser.get_all_projects();
    if (!projects) return;
    ProjectFilter filter(cfg);
    for (const auto& project : *projects) {
        if (stop.load()) return;
        if (!filter.allows(opencode::project_name_of(project.worktree))) continue;
        auto ids = parser.get_sessions_for_project(project.id);
        if (!ids) continue;
        for (const auto& id : *ids) {
            if (stop.load()) return;
            if (!transcript_cache::is_plain_component(id)) continue;
            if (transcript_current(stored, transcript_cache::file_of(cache, id),
                                   opencode_source_change(storage, project.id, id)))
                continue;
            opencode::ConvertBounds quick;
            quick.give_up_bytes = pass.options.quick_bytes;
            quick.give_up_at = pass.quick_deadline();
            quick.stopped = [&pass] { return pass.stopped(); };
            if (!opencode_convert(pass, parser, cache, id, quick)) continue;
            // Read again from the start, with no bound but the stop.
            pass.later.push_back([&pass, shared_parser, cache, id] {
                opencode::ConvertBounds whole;
                whole.stopped = [&pass] { return pass.stopped(); };
                (void)opencode_convert(pass, *shared_parser, cache, id, whole);
            });
        }
    }
}

}  // namespace

std::size_t run(database::Store& store, const events::EventBus& bus, const std::atomic<bool>& stop,
                const Options& options) {
    using Lister = void (*)(const ProviderConfig&, const StoredFiles&, Pass&);
    const std::pair<const char*, Lister> providers[] = {
        {"claude-code", claude_code}, {"codex", codex},       {"github-copilot", github_copilot},
        {"gemini-code", gemini_code}, {"opencode", opencode}};
    Publisher publish(bus, stop);
    std::vector<std::pair<const char*, std::vector<std::function<void()>>>> long_ones;
    // One for the whole run: the work left for later refers to it.
    std::vector<std::function<void()>> later;
    Pass pass{stop, publish, options, later};
    for (const auto& [id, list] : providers) {
        if (stop.load()) break;
        auto cfg = config::load_provider_config(id);
        if (!cfg || !cfg->enabled) continue;
        auto stored = stored_files(store, id);
        if (!stored) {
            logging::app_log(logging::Level::Warn, kTarget, "Failed to read recorded sessions",
                             {{"provider", id}, {"error", stored.error()}});
            continue;
        }
        std::size_t before = publish.sent();
        later.clear();
        list(*cfg, *stored, pass);
        if (publish.sent() > before)
            logging::app_log(logging::Level::Info, kTarget, "Sessions written while not running handed for recording",
                             {{"provider", id}, {"count", std::to_string(publish.sent() - before)}});
        if (!later.empty()) long_ones.emplace_back(id, std::move(later));
        later.clear();
    }
    for (auto& [id, works] : long_ones) {
        std::size_t before = publish.sent();
        for (auto& work : works) {
            if (stop.load()) return publish.sent();
            work();
        }
        if (publish.sent() > before)
            logging::app_log(logging::Level::Info, kTarget,
                             "Long sessions written while not running handed for recording",
                             {{"provider", id}, {"count", std::to_string(publish.sent() - before)}});
    }
    return publish.sent();
}

CatchUp::CatchUp(std::shared_ptr<database::Store> store, events::EventBus bus)
    : thread_([this, store = std::move(store), bus = std::move(bus)] { (void)run(*store, bus, stop_); }) {}

CatchUp::~CatchUp() { stop_and_join(); }

void CatchUp::stop_and_join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvel::providers::catch_up
