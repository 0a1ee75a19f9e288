#pragma once
// The shape every provider watcher shares: per-session state, the texts of
// each provider, the construction checks, the processor loop that turns
// file changes into SessionUpdated events, and the watcher base class that
// owns the notification service, the processor thread and the running flag.
//
// A provider watcher is typically built like this:
//   auto setup = begin_construction(kClaudeTexts);          // steps 1-4
//   ... provider checks, project list, log lines ...
//   auto [tx, rx] = fs_notify::make_channel();
//   auto svc = fs_notify::make_inotify_service(tx.handler());
//   ... svc->watch(...) for each directory ...
//   RunningFlag running;
//   auto processor = [rx = std::move(rx), ...]() mutable {
//       run_processor(std::move(rx), kClaudeTexts, resolver, bus, running);
//   };
//   return std::make_unique<MyWatcher>(kClaudeTexts, std::move(svc), std::move(processor), queue, running);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "settings.hpp"
#include "util/timestamp.hpp"
#include "error.hpp"
#include "events/bus.hpp"
#include "json/json_util.hpp"
#include "logging.hpp"
#include "util/fs_notify.hpp"
#include "providers/homes.hpp"
#include "providers/watcher.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"

namespace korvel::upload_queue {
class UploadQueue;
}

namespace korvel::providers {

namespace fs = std::filesystem;

namespace catch_up {
struct Pass;
}

namespace session_state {

struct SessionState {
    Clock::SteadyTime last_event;
    std::optional<Clock::SteadyTime> first_reported;
    std::uint64_t last_size = 0;
    bool active = true;
};

// Owned by one processor thread; no lock. Entries are never removed.
class SessionStateManager {
public:
    // Times come from `clock`; the system's when null.
    explicit SessionStateManager(std::shared_ptr<const Clock> clock = nullptr);
    Clock::SteadyTime now() const { return clock_->steady_now(); }
    // Inserts a fresh state with this size when the session is unknown; an
    // existing state is returned unchanged.
    SessionState& get_or_create(const std::string& session_id, std::uint64_t size);
    bool contains(const std::string& session_id) const;
    std::size_t size() const { return sessions_.size(); }

private:
    std::shared_ptr<const Clock> clock_;
    std::unordered_map<std::string, SessionState> sessions_;
};

}  // namespace session_state

using session_state::SessionState;
using session_state::SessionStateManager;

// Newest first; equal times keep the order in which they were found.
std::vector<ProjectInfo> sort_projects_by_modified(std::vector<std::pair<SystemTime, ProjectInfo>> found);

// Modification time of a stat result as a UTC time with nanoseconds.
SystemTime system_time_of(const struct timespec& t);

namespace file_utils {
// The file stem; "unknown" when there is no file name or the stem is not UTF-8.
std::string extract_session_id_from_filename(const fs::path& path);
}  // namespace file_utils

// The fixed texts of one provider watcher; each provider's own are beside
// its watcher (kClaudeTexts, ...).
struct WatcherTexts {
    const char* provider_id;
    const char* start;         // INFO at construction
    const char* not_enabled;   // construction error
    const char* home_missing;  // construction error, followed by the expanded home
    std::chrono::milliseconds receive_timeout;
    const char* service_error;   // ERROR, followed by the service's error
    const char* channel_closed;  // ERROR
    const char* end;             // INFO when the processor thread ends
    const char* stop;            // INFO on every stop
    const char* new_session;     // INFO, followed by the session id
    const char* changed;         // INFO: text, id, " (size: ", size, " bytes)"
};

// One line in the provider's log. A failed write never stops a watcher: it
// goes to standard error as "Logging error: <cause>".
void watcher_log(const std::string& provider_id, logging::Level level, const std::string& message);

// Shared running flag: true from construction until stop.
class RunningFlag {
public:
    RunningFlag() : st_(std::make_shared<State>()) {}
    bool get() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }
    // Clearing the flag also ends the waiting of every attached receiver, so
    // that a stopped processor ends now rather than at its next timeout.
    void set(bool v) const {
        std::lock_guard lk(st_->mu);
        st_->value = v;
        if (!v)
            for (const auto& w : st_->waits) w.interrupt();
    }
    // For the processor that reads `rx`; a flag cleared already ends its waiting at once.
    void attach(const fs_notify::ChangeReceiver& rx) const {
        std::lock_guard lk(st_->mu);
        st_->waits.push_back(rx.interrupter());
        if (!st_->value) st_->waits.back().interrupt();
    }

private:
    struct State {
        std::mutex mu;
        bool value = true;
        std::vector<fs_notify::ReceiveInterrupter> waits;
    };
    std::shared_ptr<State> st_;
};

// The line for a watched directory that went away (WARN) or is followed
// again (INFO); true when `change` was one of those, which names no session.
bool log_root_change(const std::string& provider_id, const fs_notify::Change& change);

// The WARN for a watcher's service that ran out of inotify watches and polls
// what did not fit; true when `e` said that.
bool log_watch_limit(const std::string& provider_id, const fs_notify::ServiceError& e);

// What a watcher waiting for `dir`, below the tool's `home`, waits for: the
// home while the tool has not made it (installed after us), else `dir`.
fs::path awaited_folder(const fs::path& home, const fs::path& dir);

// The one line of a watcher whose tool folder does not exist yet: it names
// the folder awaited_folder() gives.
void log_waiting(const WatcherTexts& texts, const fs::path& home, const fs::path& dir);

// The change channel closed: an error while the watcher runs, nothing when
// it closed because the watcher was told to stop.
void log_channel_closed(const WatcherTexts& texts, const RunningFlag& running);

// One processed change, as published.
struct FileChangeEvent {
    fs::path path;
    std::string project_name;
    std::string session_id;
    std::uint64_t file_size = 0;
};

// The provider's part of the loop: given one path of a counting change,
// the event to publish, or nothing when the path does not qualify or has to
// be skipped (the next path of the same change is tried then).
using PathResolver = std::function<std::optional<FileChangeEvent>(const fs::path&)>;

// Per-change steps after the provider's values are known: publish, update
// the state, write the "new" or "changed" line. Returns whether publishing
// succeeded. With `running`, a stopped watcher publishes nothing more.
bool publish_change(SessionStateManager& sessions, const WatcherTexts& texts, const events::EventBus& bus,
                    const FileChangeEvent& change, const RunningFlag* running = nullptr);

// Files to be handled again although they did not change: each goes back
// through the watcher's own channel as a change, and take() (a processor's
// `stale` step) lets it past the unchanged-file check once. Past `limit`
// waiting, the list is cleared: those are then read at their next change.
class StaleFiles {
public:
    explicit StaleFiles(std::size_t limit) : limit_(limit) {}
    // False, and nothing sent, when the file is waiting already.
    bool send_again(const fs_notify::ChangeSender& tx, const fs::path& file);
    bool take(const fs::path& file);

private:
    std::mutex mu_;
    std::size_t limit_;
    std::unordered_set<std::string> files_;
};

// What one provider adds to the shared processor loop.
struct ProcessorSteps {
    PathResolver resolve;
    // When set, only the first path of a change that qualifies is resolved;
    // otherwise each path is tried in turn until one resolves.
    std::function<bool(const fs::path&)> qualifies;
    // Runs before each wait for changes; false skips the round (the step
    // itself pauses), leaving the changes queued.
    std::function<bool()> prepare;
    // The session times' clock; the system's when null.
    std::shared_ptr<const Clock> clock;
    // True for a path to be resolved again although it did not change since
    // it was last published; asked once for each path handled.
    std::function<bool(const fs::path&)> stale;
    // Told of each path that went away (removed, the old name of a rename,
    // a watched folder gone).
    std::function<void(const fs_notify::Change&)> left;
};

// The processor thread's body: loops until the flag is cleared or the
// channel closes, then writes the end text. A file is published again only
// when it changed (size, times or identity) since it was last published.
void run_processor(fs_notify::ChangeReceiver rx, const WatcherTexts& texts, const ProcessorSteps& steps,
                   const events::EventBus& bus, const RunningFlag& running);
void run_processor(fs_notify::ChangeReceiver rx, const WatcherTexts& texts, const PathResolver& resolve,
                   const events::EventBus& bus, const RunningFlag& running);

// Construction steps common to every watcher: the start line, the provider
// settings, the enabled flag and the (tilde-expanded) home directory. A home
// that does not exist yet is waited for (the tool may be installed later)
// unless it names no place to wait at (empty or relative).
struct ProviderSetup {
    ProviderConfig config;
    fs::path home;
};
Result<ProviderSetup> begin_construction(const WatcherTexts& texts);
// Whether a missing (expanded) home can be waited for: an absolute path.
bool awaitable_home(const fs::path& home);

// The four fields of every provider watcher, and stop/get_status/destruction.
class ProviderWatcher : public Watcher {
public:
    // Starts the processor thread, `processor` its body. `home` is the
    // tool's home, named in the status while it does not exist. `folders`:
    // a project selection's folders, of which any one there is something
    // recorded, and one not there yet is named in the status.
    template <class Processor>
    ProviderWatcher(const WatcherTexts& texts, std::unique_ptr<fs_notify::NotifyService> service,
                    Processor processor, std::shared_ptr<upload_queue::UploadQueue> upload_queue, RunningFlag running,
                    fs::path home = {}, std::vector<fs::path> folders = {})
        : texts_(texts),
          watcher_(std::move(service)),
          upload_queue_(std::move(upload_queue)),
          running_(std::move(running)),
          home_(std::move(home)),
          folders_(std::move(folders)) {
        processor_ = std::thread(std::move(processor));
    }
    // stop, then the service goes (closing the channel), then the processor
    // thread is joined: nothing of this watcher runs once it is destroyed.
    ~ProviderWatcher() override;
    ProviderWatcher(const ProviderWatcher&) = delete;
    ProviderWatcher& operator=(const ProviderWatcher&) = delete;

    void stop() override;
    void halt() override { running_.set(false); }
    // is_running: until stop, and while something is recorded: every
    // watched directory followed, or one of `folders` there (the others
    // named in waiting_for).
    WatcherStatus get_status() const override;
    std::string_view provider_id() const override { return texts_.provider_id; }

private:
    const WatcherTexts& texts_;
    std::unique_ptr<fs_notify::NotifyService> watcher_;
    std::thread processor_;
    std::shared_ptr<upload_queue::UploadQueue> upload_queue_;
    RunningFlag running_;
    fs::path home_;
    std::vector<fs::path> folders_;
};

}  // namespace korvel::providers
