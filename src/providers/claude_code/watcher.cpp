/*
 * Turns file changes below <home>/projects into session events. create() works out which project
 * folders to follow, registers them with an inotify service and packs the receiving end of its
 * channel into a processor closure, which the finished ClaudeWatcher is given together with the
 * service. The processor hands changed paths to resolve_path(), which either rejects a path or
 * gives its project, session id and size. The start-up catch-up calls the same resolve_path(), so
 * both accept files by one rule.
 */
#include "providers/claude_code/watcher.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

#include "providers/missed_changes.hpp"

namespace korvel::providers::claude_code {

using namespace std::chrono_literals;

// Filled by position, so the order must follow the fields of WatcherTexts: two swapped strings
// would still compile. The extern declaration in the header is what gives this const external
// linkage.
const WatcherTexts kClaudeTexts{
    "claude-code",
    "🔍 Starting Claude Code file monitoring",
    "Claude Code provider is not enabled",
    "Claude Code home directory does not exist: ",
    5000ms,
    "File watcher error: ",
    "File watcher channel disconnected",
    "🛑 Claude Code file monitoring stopped",
    "🛑 Stopping Claude Code file monitoring",
    "🆕 New Claude Code session detected: ",
    "📝 Claude Code session changed: ",
};

namespace {
const char* kProvider = "claude-code";

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
}
}  // namespace

std::optional<FileChangeEvent> ClaudeWatcher::resolve_path(const fs::path& projects_dir, const fs::path& path,
                                                           bool nested_only) {
    std::string name = path.filename().native();
    if (!name.empty() && is_valid_utf8(name) && name[0] == '.') return std::nullopt;
    auto dot = name.rfind('.');
    // The last dot decides: "a.b.jsonl" has the stem "a.b", while "a.jsonl.tmp" is turned away.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return std::nullopt;
    auto below = components_below(projects_dir, path);
    if (!below || below->empty()) return std::nullopt;
    if (!is_valid_utf8((*below)[0])) return std::nullopt;
    // A file directly in the projects directory has one component below it, where "proj/a.jsonl"
    // has two, and so has no project folder to be named after.
    if (nested_only && below->size() < 2) return std::nullopt;

    // A path that is gone (a deletion, the old name of a rename) or is no
    // regular file publishes nothing: a zero size would reset a healthy row.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    std::string stem = name.substr(0, dot);
    // Tested only after stat(), so the warning is logged for an existing session file and not for
    // one that is already gone.
    if (!is_valid_utf8(stem)) {
        watcher_log(kProvider, logging::Level::Warn, "⚠ Skipping session file without a readable session id: " + path_text(path));
        return std::nullopt;
    }
    return FileChangeEvent{path, (*below)[0], stem, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::unique_ptr<ClaudeWatcher>> ClaudeWatcher::create(const std::vector<std::string>& projects,
                                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                             const events::EventBus& bus,
                                                             std::shared_ptr<const Clock> clock) {
    auto setup = begin_construction(kClaudeTexts);
    if (!setup) return std::move(setup).take_error();
    const ProviderConfig& cfg = setup->config;
    fs::path projects_dir = setup->home / "projects";
    ProjectFilter filter(cfg);
    bool all = filter.all();
    // A tool that has written nothing yet is waited for, and so is a
    // selected project it has not made yet.
    const bool waiting = !path_exists(projects_dir);
    // With "ALL" these names serve the log only, because the watch is set on the projects
    // directory itself; otherwise they are the folders to watch.
    std::vector<std::string> list;
    if (all && !waiting) {
        std::error_code ec;
        fs::directory_iterator it(projects_dir, ec), end;
        if (ec) return err("Failed to read projects directory: " + ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            struct stat st;
            std::string n = it->path().filename().native();
            if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_valid_utf8(n)) list.push_back(n);
        }
    } else if (!all) {
        // The stored selection sets the order and `projects` narrows it: stored {a, b} with {b, c}
        // passed in leaves b. An empty result is an error here, but not with "ALL", where projects
        // may still appear.
        for (const auto& p : filter.selected())
            if (std::find(projects.begin(), projects.end(), p) != projects.end()) list.push_back(p);
        if (list.empty()) return err("No valid projects selected for watching");
    }
    watcher_log(kProvider, logging::Level::Info,
                "📁 Monitoring " + std::to_string(list.size()) + " Claude Code projects: " + join(list));

    auto [tx, rx] = fs_notify::make_channel();
    // The handler has to be taken from `tx` before `tx` is given up below.
    auto svc = fs_notify::make_inotify_service(tx.handler());
    if (!svc) return std::move(svc).take_error();
    {
        // Only the service may hold a sending end, so that its end closes the channel.
        auto drop = std::move(tx);
    }
    // Refers to the object that `svc` owns, so the watches are set through it before `svc` is
    // moved into the watcher at the end.
    auto& service = *svc.value();

    // With "ALL" one recursive watch on the projects directory also covers
    // project directories created while we run.
    if (all) {
        KORVEL_TRY(service.watch_awaited(projects_dir, fs_notify::Recursion::Recursive));
        if (waiting) log_waiting(kClaudeTexts, setup->home, projects_dir);
    }
    std::vector<fs::path> awaited;  // each folder named once in the log
    std::vector<fs::path> selected;
    for (const auto& name : list) {
        fs::path dir = projects_dir / name;
        struct stat st;
        const bool there = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!all) {
            // Set whether or not the folder exists yet; `there` only chooses the line to log.
            KORVEL_TRY(service.watch_awaited(dir, fs_notify::Recursion::Recursive));
            selected.push_back(dir);
        }
        if (there) {
            watcher_log(kProvider, logging::Level::Info, "📂 Watching Claude Code project: " + path_text(dir));
        } else if (!all) {
            fs::path folder = awaited_folder(setup->home, dir);
            if (std::find(awaited.begin(), awaited.end(), folder) != awaited.end()) continue;
            awaited.push_back(folder);
            log_waiting(kClaudeTexts, setup->home, dir);
        } else {
            watcher_log(kProvider, logging::Level::Warn, "⚠ Project directory not found: " + path_text(dir));
        }
    }

    RunningFlag running;
    // Mutable because the receiver is moved out when the closure runs, which makes it good for one
    // run only. The lambdas in `steps` refer to the closure's own captures, so they must not
    // outlive that run.
    auto processor = [rx = std::move(rx), projects_dir, all, bus, running, clock = std::move(clock)]() mutable {
        ProcessorSteps steps;
        // `all` doubles as `nested_only`: the watch on the projects directory also sees files
        // lying directly in it, while selected folders are watched one by one.
        steps.resolve = [&](const fs::path& p) { return resolve_path(projects_dir, p, all); };
        steps.clock = clock;
        // A session file or a selected folder that left the selection: the
        // catch-up finds where it went, so its row never stays on a gone path.
        if (!all)
            steps.left = [](const fs_notify::Change& c) {
                // The empty test must come first, as front() needs an element. A directory or root
                // change counts even when it names no path.
                const bool session = !c.paths.empty() && c.paths.front().extension() == ".jsonl";
                if (session || c.is_dir || c.is_root) missed_changes::moved_out(kProvider);
            };
        run_processor(std::move(rx), kClaudeTexts, steps, bus, running);
    };
    // `selected` is empty with "ALL", since it is filled only for folders watched one by one.
    return std::make_unique<ClaudeWatcher>(kClaudeTexts, std::move(svc).value(), std::move(processor),
                                           std::move(upload_queue), running, setup->home, std::move(selected));
}

}  // namespace korvel::providers::claude_code
