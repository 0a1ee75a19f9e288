/*
 * Holds what provider watchers have in common, above all the way of a change from the notification
 * channel to the event bus. begin_construction checks the settings, ProviderWatcher owns the
 * service and the processor thread, and run_processor drains the channel in batches, drops repeats
 * and unchanged files, and hands events to publish_change. Session states and file stamps belong
 * to that loop and need no lock; the running flag and StaleFiles have one, since other threads can
 * use them. Shutdown goes in a fixed order: clear the flag, drop the service, join the thread.
 */
#include "providers/common.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "logging.hpp"
#include "providers/missed_changes.hpp"
#include "upload_queue/queue_manager.hpp"

namespace korvel::providers {

using namespace std::chrono_literals;

ojson to_json(const WatcherStatus& s) {
    ojson o = ojson::object();
    o["is_running"] = s.is_running;
    o["pending_uploads"] = s.pending_uploads;
    o["processing_uploads"] = s.processing_uploads;
    o["failed_uploads"] = s.failed_uploads;
    if (s.waiting_for) o["waiting_for"] = *s.waiting_for;
    if (s.polling) o["polling"] = *s.polling;
    if (s.not_followed) o["not_followed"] = *s.not_followed;
    if (s.settings_set_aside) o["settings_set_aside"] = *s.settings_set_aside;
    return o;
}

namespace session_state {

SessionStateManager::SessionStateManager(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// References into an unordered_map stay valid when it grows, so publish_change may hold one. A new
// state starts at the size given, so its growth is 0 on first sight; contains() has to be asked
// beforehand to tell new from known.
SessionState& SessionStateManager::get_or_create(const std::string& session_id, std::uint64_t size) {
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) return it->second;
    SessionState st;
    st.last_event = now();
    st.last_size = size;
    st.active = true;
    return sessions_.emplace(session_id, st).first->second;
}

bool SessionStateManager::contains(const std::string& session_id) const { return sessions_.count(session_id) != 0; }

}  // namespace session_state

// The sum is in nanoseconds: 5 s and 250 ns give 5,000,000,250. It compiles without a cast only
// while SystemTime is no coarser than that.
SystemTime system_time_of(const struct timespec& t) {
    return SystemTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

std::vector<ProjectInfo> sort_projects_by_modified(std::vector<std::pair<SystemTime, ProjectInfo>> found) {
    // `>` and not `>=`: the sort needs a comparison that is false for equal times.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ProjectInfo> out;
    out.reserve(found.size());
    for (auto& [t, p] : found) out.push_back(std::move(p));
    return out;
}

namespace file_utils {

// Drops the last extension only: `a/b.tar.gz` gives `b.tar`.
std::string extract_session_id_from_filename(const fs::path& path) {
    if (!path.has_filename()) return "unknown";
    std::string stem = path.stem().native();
    if (!is_valid_utf8(stem)) return "unknown";
    return stem;
}

}  // namespace file_utils


void watcher_log(const std::string& provider_id, logging::Level level, const std::string& message) {
    logging::log_or_report(provider_id, level, message);
}

// A change that gets past the waiting goes to the bus whatever its size; `significant` only thins
// out the log. With 5000 bytes known, a file of 6023 grew by 1023 and writes no line, one of 6024
// does. The known size moves along each time, so many small steps stay unlogged, and a shrunken
// file counts as growth 0.
bool publish_change(SessionStateManager& sessions, const WatcherTexts& texts, const events::EventBus& bus,
                    const FileChangeEvent& change, const RunningFlag* running) {
    bool existed = sessions.contains(change.session_id);
    SessionState& state = sessions.get_or_create(change.session_id, change.file_size);
    std::uint64_t growth = change.file_size > state.last_size ? change.file_size - state.last_size : 0;
    bool significant = !existed || growth >= 1024;

    // Never run more than the bus holds ahead of its slowest subscriber: an
    // overrun would drop events and with them sessions. A subscriber that
    // stays stuck only delays us by a bounded time, measured on the steady
    // clock: the session clock may be a test's, which need not move.
    const std::uint64_t high = bus.capacity() > 64 ? bus.capacity() - 64 : bus.capacity() / 2;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         bus.backlog() >= high && std::chrono::steady_clock::now() < until;) {
        if (running && !running->get()) return false;
        std::this_thread::sleep_for(2ms);
    }
    if (running && !running->get()) return false;

    bool ok = true;
    auto r = bus.publish(texts.provider_id, events::SessionUpdated{change.session_id, change.project_name,
                                                                   change.path, change.file_size});
    if (!r) {
        ok = false;
        watcher_log(texts.provider_id, logging::Level::Error, "Failed to publish session event: " + r.error());
    }

    // Updated after a failed publish as well; the false result makes run_processor forget the
    // file's stamp, so its next notification is not taken for unchanged.
    state.last_event = sessions.now();
    state.last_size = change.file_size;
    state.active = true;

    if (existed) {
        if (significant)
            watcher_log(texts.provider_id, logging::Level::Info,
                        std::string(texts.changed) + change.session_id + " (size: " + std::to_string(change.file_size) +
                            " bytes)");
    } else {
        state.first_reported = sessions.now();
        watcher_log(texts.provider_id, logging::Level::Info, std::string(texts.new_session) + change.session_id);
    }
    return ok;
}

bool log_root_change(const std::string& provider_id, const fs_notify::Change& change) {
    if (!change.is_root || change.paths.empty()) return false;
    const std::string path = path_text(change.paths.front());
    if (change.kind == fs_notify::ChangeKind::Remove)
        watcher_log(provider_id, logging::Level::Warn, "⚠ Watched directory is gone, waiting for it to come back: " + path);
    else if (change.kind == fs_notify::ChangeKind::Create)
        watcher_log(provider_id, logging::Level::Info, "📂 Watched directory is back, following it again: " + path);
    // A root change of another kind writes no line but still counts as handled, so run_processor
    // does not try to resolve it as a session file.
    return true;
}

fs::path awaited_folder(const fs::path& home, const fs::path& dir) {
    if (home.empty() || path_exists(home)) return dir;
    // Only a folder below the home waits for it.
    auto below = components_below(home, dir);
    // With /h/tool missing, /h/tool/sessions waits for /h/tool, while /srv/x outside it is named
    // itself.
    return below ? home : dir;
}

void log_waiting(const WatcherTexts& texts, const fs::path& home, const fs::path& dir) {
    watcher_log(texts.provider_id, logging::Level::Info,
                "📂 Waiting for " + path_text(awaited_folder(home, dir)) + " to be created; recording starts when it is");
}

void log_channel_closed(const WatcherTexts& texts, const RunningFlag& running) {
    if (running.get()) watcher_log(texts.provider_id, logging::Level::Error, texts.channel_closed);
}

namespace {

// What a source file looked like: a notification for a file that still
// looks as it did when it was published names no change (one write's
// notifications split over two batches, a tree rescanned when it is back).
struct FileStamp {
    // Device and inode show a file replaced under the same name; the change time shows a rewrite
    // that put size and modification time back.
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime = 0, ctime = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// What each path looked like when it was last published. It belongs to one run_processor call, so
// it starts empty with each processor.
class PublishedStamps {
public:
    bool unchanged(const fs::path& p, const std::optional<FileStamp>& now) const {
        if (!now) return false;
        auto it = stamps_.find(p.native());
        return it != stamps_.end() && it->second == *now;
    }
    void record(const fs::path& p, const FileStamp& s) {
        // Forgetting costs at most one publish more per file.
        if (stamps_.size() >= kLimit) stamps_.clear();
        stamps_[p.native()] = s;
    }
    void forget(const fs::path& p) { stamps_.erase(p.native()); }

private:
    static constexpr std::size_t kLimit = 1 << 16;
    std::unordered_map<std::string, FileStamp> stamps_;
};

}  // namespace

// Each round waits for one notification, takes the rest of the queue, sorts it into errors,
// departures and paths to handle, then resolves and publishes these in order of arrival. A timeout
// only leads back to the flag, and a closed channel ends the loop.
void run_processor(fs_notify::ChangeReceiver rx, const WatcherTexts& texts, const ProcessorSteps& steps,
                   const events::EventBus& bus, const RunningFlag& running) {
    SessionStateManager sessions(steps.clock);
    PublishedStamps published;
    // Done before the first wait, since a stop would otherwise be noticed only when
    // receive_timeout has passed.
    running.attach(rx);
    for (;;) {
        if (!running.get()) break;
        if (steps.prepare && !steps.prepare()) continue;
        auto got = rx.recv_timeout(texts.receive_timeout);
        if (std::holds_alternative<fs_notify::TimedOut>(got)) continue;
        if (std::holds_alternative<fs_notify::Disconnected>(got)) {
            log_channel_closed(texts, running);
            break;
        }
        auto& n = std::get<fs_notify::Notification>(got);
        // Take what else is already queued, so that a burst of notifications
        // for the same file (creation, then each write) is handled once: the
        // values are read when handled, so the repeats would say the same.
        std::vector<fs_notify::Notification> batch;
        batch.push_back(std::move(n));
        for (;;) {
            auto more = rx.try_recv();
            auto* m = std::get_if<fs_notify::Notification>(&more);
            if (!m) break;
            batch.push_back(std::move(*m));
        }
        // Points into `batch`, which must not grow or change from here on.
        std::vector<const std::vector<fs::path>*> pending;
        std::unordered_set<std::string> queued;
        for (auto& item : batch) {
            if (auto* e = std::get_if<fs_notify::ServiceError>(&item)) {
                if (log_watch_limit(texts.provider_id, *e)) continue;
                // Lost changes are found again by a catch-up pass, which says so.
                if (!missed_changes::report(texts.provider_id, *e))
                    watcher_log(texts.provider_id, logging::Level::Error,
                                std::string(texts.service_error) + fs_notify::describe(*e));
                continue;
            }
            const auto& change = std::get<fs_notify::Change>(item);
            // Told before the root check below, which would skip a watched folder that went away.
            if (steps.left && (change.kind == fs_notify::ChangeKind::Remove ||
                               (change.kind == fs_notify::ChangeKind::Modify &&
                                change.modify == fs_notify::ModifyKind::NameFrom)))
                steps.left(change);
            if (log_root_change(texts.provider_id, change) || !change.is_create_or_modify()) continue;
            std::string key;
            // A path cannot hold a NUL, so it marks the ends: the pairs `ab`, `c` and `a`, `bc`
            // get different keys.
            for (const auto& p : change.paths) key += p.native() + '\0';
            if (queued.insert(key).second) pending.push_back(&change.paths);
        }
        for (const auto* paths : pending) {
            if (!running.get()) break;
            for (const auto& p : *paths) {
                if (steps.qualifies && !steps.qualifies(p)) continue;
                // Taken before the file is read, so that a write during the reading shows as a
                // difference afterwards.
                auto before = stamp_of(p);
                // Asked whether or not the file changed, so that a StaleFiles mark is used up now
                // and does not force another publish later.
                const bool again = steps.stale && steps.stale(p);
                // A file still as published settles the whole change; its remaining paths are not
                // tried.
                if (!again && published.unchanged(p, before)) break;
                auto ev = steps.resolve(p);
                if (ev) {
                    bool ok = publish_change(sessions, texts, bus, *ev, &running);
                    // Only a file that held still while it was read is known as published.
                    if (ok && before && stamp_of(p) == before)
                        published.record(p, *before);
                    else
                        published.forget(p);
                }
                if (ev || steps.qualifies) break;
            }
        }
    }
    watcher_log(texts.provider_id, logging::Level::Info, texts.end);
}

void run_processor(fs_notify::ChangeReceiver rx, const WatcherTexts& texts, const PathResolver& resolve,
                   const events::EventBus& bus, const RunningFlag& running) {
    run_processor(std::move(rx), texts, ProcessorSteps{resolve, {}, {}, nullptr, {}, {}}, bus, running);
}

// Recognises the messages by their text; true keeps run_processor from logging them again as
// service errors.
bool log_watch_limit(const std::string& provider_id, const fs_notify::ServiceError& e) {
    if (e.message.starts_with(fs_notify::kLinkSkippedPrefix)) {
        const std::size_t head = std::string_view(fs_notify::kLinkSkippedPrefix).size();
        // The reason stands between the prefix and the last two characters: a prefix of 10 in a
        // message of 25 leaves 13 characters from position 10. Without the length check the
        // unsigned subtraction could wrap.
        const std::string why = e.message.size() >= head + 2 ? e.message.substr(head, e.message.size() - head - 2) : "";
        watcher_log(provider_id, logging::Level::Warn,
                    "⚠ Link not followed (" + why + "): " + (e.paths.empty() ? std::string() : path_text(e.paths[0])));
        return true;
    }
    if (e.message == fs_notify::kWatchLimitMessage) {
        watcher_log(provider_id, logging::Level::Warn,
                    "⚠ Out of inotify watches (fs.inotify.max_user_watches is spent): the folders that did not fit "
                    "are polled every second instead");
        return true;
    }
    if (e.message == fs_notify::kInstanceLimitMessage) {
        watcher_log(provider_id, logging::Level::Warn,
                    "⚠ No inotify instance to be had (fs.inotify.max_user_instances is spent): every folder is "
                    "polled every second instead");
        return true;
    }
    return false;
}

Result<ProviderSetup> begin_construction(const WatcherTexts& texts) {
    // Logged first, so a construction that fails further down has its start line too.
    watcher_log(texts.provider_id, logging::Level::Info, texts.start);
    auto cfg = config::load_provider_config(texts.provider_id);
    if (!cfg) return err("Failed to load provider config: " + cfg.error());
    if (!cfg->enabled) return err(texts.not_enabled);
    fs::path home = config::expand_tilde(cfg->homeDirectory);
    if (!path_exists(home) && !awaitable_home(home)) return err(std::string(texts.home_missing) + path_text(home));
    return ProviderSetup{std::move(cfg).value(), std::move(home)};
}

bool awaitable_home(const fs::path& home) { return home.is_absolute(); }

ProviderWatcher::~ProviderWatcher() {
    // A virtual call in a destructor runs this class's own version, so a derived stop() is not
    // reached here.
    stop();
    // Dropping the service closes the channel, which wakes the processor.
    watcher_.reset();
    // A std::thread destroyed while still joinable ends the process, so the join must come before
    // the members go.
    if (processor_.joinable()) processor_.join();
}

void ProviderWatcher::stop() {
    // The line first: clearing the flag lets the processor write its end line at once.
    watcher_log(texts_.provider_id, logging::Level::Info, texts_.stop);
    running_.set(false);
}

WatcherStatus ProviderWatcher::get_status() const {
    WatcherStatus s;
    // Running only while it can record: not while its watched directory is
    // lost, nor while every folder of a selection is.
    auto some_folder_there = [this] {
        return std::any_of(folders_.begin(), folders_.end(), [](const fs::path& dir) {
            struct stat st;
            return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        });
    };
    // A watcher without a service counts as following; otherwise one selected folder that exists
    // is enough to be running.
    s.is_running = running_.get() && (!watcher_ || watcher_->following() || some_folder_there());
    if (watcher_ && running_.get()) {
        // What the service itself waits for comes first; the selected folders are asked only if it
        // names nothing, and the first missing one is reported.
        if (auto missing = watcher_->waiting_for()) s.waiting_for = path_text(awaited_folder(home_, *missing));
        // A selected folder not made yet, below a folder watched whole.
        for (const auto& dir : folders_) {
            if (s.waiting_for) break;
            struct stat st;
            if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) s.waiting_for = path_text(awaited_folder(home_, dir));
        }
        s.polling = watcher_->polling();
        s.not_followed = watcher_->not_followed();
    }
    if (upload_queue_) {
        auto q = upload_queue::queue_manager::get_status(*upload_queue_);
        s.pending_uploads = q.pending;
        s.processing_uploads = q.processing;
        s.failed_uploads = q.failed;
    }
    return s;
}

// The mark is set before the change is sent, or the processor could take the change up first and
// find none. The lock is let go before sending. With a limit of 2 and two files waiting, a third
// clears both and waits alone.
bool StaleFiles::send_again(const fs_notify::ChangeSender& tx, const fs::path& file) {
    {
        std::lock_guard lk(mu_);
        if (files_.size() >= limit_) files_.clear();
        if (!files_.insert(file.native()).second) return false;
    }
    fs_notify::Change change;
    change.kind = fs_notify::ChangeKind::Modify;
    change.modify = fs_notify::ModifyKind::Data;
    change.paths = {file};
    tx.send(std::move(change));
    return true;
}

bool StaleFiles::take(const fs::path& file) {
    std::lock_guard lk(mu_);
    return files_.erase(file.native()) > 0;
}

}  // namespace korvel::providers
