#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging.hpp"
#include "providers/catch_up.hpp"
#include "providers/opencode/parser.hpp"
#include "providers/opencode/watcher.hpp"
#include "providers/transcript_cache.hpp"
#include "settings.hpp"
#include "util/paths.hpp"
#include "recording_pause.hpp"

namespace korvel::providers::opencode {
namespace {

using catch_up::change_nanos;

// The latest change of what `p` is and, a link, of what it leads to (the
// tool writes there); 0 when it is not there. `st` is then what was found
// last.
std::int64_t change_of(int dir_fd, const char* name, struct stat& st) {
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    std::int64_t latest = change_nanos(st);
    if (S_ISLNK(st.st_mode) && ::fstatat(dir_fd, name, &st, 0) == 0) latest = std::max(latest, change_nanos(st));
    return latest;
}

// The latest change of a directory (reached through links, as the reader
// reaches it) and of the entries in it; 0 when it is not a directory. The
// record file names it holds go to `records` when given.
std::int64_t latest_change_in(const fs::path& dir, std::vector<std::string>* records) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    struct stat st;
    std::int64_t latest = std::max(change_of(AT_FDCWD, dir.c_str(), st), ::fstat(fd, &st) == 0 ? change_nanos(st) : 0);
    while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        const std::int64_t t = change_of(fd, ent->d_name, st);
        if (t == 0) continue;
        latest = std::max(latest, t);
        if (records && S_ISREG(st.st_mode) && is_record_file_name(name)) records->push_back(std::move(name));
    }
    ::closedir(d);
    return latest;
}

// Every record an OpenCode session's transcript is made of: its project,
// its session record, its messages and their parts (part/<message id>/, the
// message's id being its file's name as OpenCode writes them).
std::int64_t source_change(const fs::path& storage, const std::string& project_id, const std::string& session_id) {
    std::int64_t latest = 0;
    for (const auto& p :
         {storage / "project" / (project_id + ".json"), storage / "session" / project_id / (session_id + ".json")}) {
        struct stat st;
        latest = std::max(latest, change_of(AT_FDCWD, p.c_str(), st));
    }
    std::vector<std::string> messages;
    latest = std::max(latest, latest_change_in(storage / "message" / session_id, &messages));
    for (const auto& m : messages) {
        const std::string id = record_id(m);
        if (transcript_cache::is_plain_component(id))
            latest = std::max(latest, latest_change_in(storage / "part" / id, nullptr));
    }
    return latest;
}

// One session into the cache; true when it needs more than `bounds` allow.
bool convert(catch_up::Pass& pass, const OpenCodeParser& parser, const fs::path& cache, const std::string& id,
             const ConvertBounds& bounds) {
    const fs::path file = transcript_cache::file_of(cache, id);
    auto parsed = parser.write_session(id, file, bounds);
    if (parsed) {
        transcript_cache::written("opencode", id);
        pass.out("opencode", FileChangeEvent{file, parsed->project_name, parsed->session_id, parsed->transcript_bytes});
        return false;
    }
    if (parsed.code() == ErrorCode::Busy) return true;
    if (parsed.code() == ErrorCode::Unavailable) return false;  // stopped
    recording_pause().cache_failed(parsed.code(), parsed.error());
    // A full disk fails it again at every pass: said once, as the watcher says it.
    const std::string message = "Failed to aggregate session " + id + ": " + parsed.error();
    if (transcript_cache::first_failure("opencode", id, message))
        watcher_log("opencode", parsed.code() == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                    message);
    return false;
}

}  // namespace

// A session is converted again only when a source changed since its
// transcript was written, or when the store does not hold that transcript
// as it is (a kill between the two, say).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    const fs::path storage = fs::path(config::expand_tilde(cfg.homeDirectory)) / "storage";
    if (!path_exists(storage)) return;
    auto made_cache = transcript_cache::prepare_directory("opencode");
    if (!made_cache) return;
    const fs::path cache = *made_cache;
    auto shared_parser = std::make_shared<OpenCodeParser>(storage);
    const OpenCodeParser& parser = *shared_parser;
    auto projects = parser.get_all_projects();
    if (!projects) return;
    ProjectFilter filter(cfg);
    for (const auto& project : *projects) {
        if (stop.load()) return;
        if (!filter.allows(project_name_of(project.worktree))) continue;
        auto ids = parser.get_sessions_for_project(project.id);
        if (!ids) continue;
        for (const auto& id : *ids) {
            if (stop.load()) return;
            if (!transcript_cache::is_plain_component(id)) continue;
            if (pass.transcript_current(transcript_cache::file_of(cache, id), source_change(storage, project.id, id)))
                continue;
            ConvertBounds quick;
            quick.give_up_bytes = pass.options.quick_bytes;
            quick.give_up_at = pass.quick_deadline();
            quick.stopped = [&pass] { return pass.stopped(); };
            if (!convert(pass, parser, cache, id, quick)) continue;
            // Read again from the start, with no bound but the stop.
            pass.later.push_back([&pass, shared_parser, cache, id] {
                ConvertBounds whole;
                whole.stopped = [&pass] { return pass.stopped(); };
                (void)convert(pass, *shared_parser, cache, id, whole);
            });
        }
    }
}

}  // namespace korvel::providers::opencode
