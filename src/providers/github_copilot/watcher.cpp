#include <nlohmann/json.hpp>

#include "providers/github_copilot/watcher.hpp"
#include "util/file_io.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging.hpp"
#include "providers/github_copilot/scan.hpp"

namespace korvel::providers::github_copilot {

using namespace std::chrono_literals;

const WatcherTexts kCopilotTexts{
    "github-copilot",
    "🔍 Starting GitHub Copilot file monitoring",
    "GitHub Copilot provider is not enabled",
    "GitHub Copilot home directory does not exist: ",
    5000ms,
    "File watcher error: ",
    "File watcher channel disconnected",
    "🛑 GitHub Copilot file monitoring stopped",
    "🛑 Stopping GitHub Copilot file monitoring",
    "🆕 New Copilot session detected: ",
    "📝 Copilot session changed: ",
};

namespace {

constexpr const char* kProvider = "github-copilot";

void log_line(logging::Level level, const std::string& message) { watcher_log(kProvider, level, message); }

// While the provider settings cannot be read the loop does not wait on the
// channel; this keeps it from spinning. Notifications stay queued meanwhile.
constexpr auto kConfigRetryPause = std::chrono::seconds(1);

// A document caught mid-write fails at each of its changes: said once for
// each size it fails at, and one over the size cap (a warning: the file's
// own doing) once until it is read again.
class FailureLog {
public:
    void failed(const fs::path& p, std::uint64_t size, ErrorCode code, const std::string& cause) {
        const bool over_cap = code == ErrorCode::Limit;
        const std::uint64_t key = over_cap ? kOverCap : size;
        auto it = last_.find(p.native());
        if (it != last_.end() && it->second == key) return;
        if (it == last_.end() && last_.size() >= kRemembered) last_.clear();
        last_[p.native()] = key;
        log_line(over_cap ? logging::Level::Warn : logging::Level::Error,
                 "Failed to process copilot file " + path_text(p) + ": " + cause);
    }
    void read(const fs::path& p) { last_.erase(p.native()); }

private:
    static constexpr std::uint64_t kOverCap = UINT64_MAX;
    static constexpr std::size_t kRemembered = 4096;
    std::unordered_map<std::string, std::uint64_t> last_;
};

// Removed while we run (a clean-up of ~/.korvel, say), the snapshots would
// stay gone, and their rows unreadable, until each document changes. Looked
// at before each wait of the processor, so at least once per receive
// timeout: a few stats.
class SnapshotPlace {
public:
    explicit SnapshotPlace(const SnapshotManager& snapshots) : snapshots_(snapshots) { last_ = look(); }

    // Why the snapshots must be made again, once the folders are back; nothing
    // when they are as last seen (or cannot be made yet: said once).
    std::optional<std::string> lost() {
        Seen now = look();
        if (!due_) {
            if (!now.dir)
                due_ = "the snapshot folder is gone";
            else if (!last_.dir || now.dev != last_.dev || now.ino != last_.ino || now.remade != last_.remade)
                due_ = "the snapshot folder was removed or replaced";
            else if (last_.index && !now.index)
                due_ = "the snapshot index is gone";
        }
        if (!due_) {
            last_ = now;
            return std::nullopt;
        }
        if (auto made = snapshots_.ensure_folders(); !made) {
            if (!failing_)
                log_line(logging::Level::Error, "Failed to make the snapshot folder again: " + made.error());
            failing_ = true;
            last_ = now;
            return std::nullopt;
        }
        failing_ = false;
        last_ = look();
        return std::exchange(due_, std::nullopt);
    }
    // A snapshot was just recorded in the index: one gone before the next
    // look was there.
    void indexed() { last_.index = true; }

private:
    struct Seen {
        std::uint64_t remade = 0;
        bool dir = false, index = false;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    Seen look() const {
        Seen s;
        // Read first: a remaking after it shows at the next look.
        s.remade = SnapshotManager::folders_made_again();
        struct stat st;
        if (::stat(snapshots_.snapshots_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            s.dir = true;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
        }
        s.index = ::stat(snapshots_.metadata_path().c_str(), &st) == 0;
        return s;
    }

    const SnapshotManager& snapshots_;
    Seen last_;
    std::optional<std::string> due_;
    bool failing_ = false;
};

}  // namespace

bool is_session_file(const fs::path& session_dir, const fs::path& path) {
    auto below = components_below(session_dir, path);
    if (!below || below->empty()) return false;
    std::string name = path.filename().string();
    if (!is_valid_utf8(name) || name.size() < 8) return false;
    if (name[0] == '.' || name.rfind("session_", 0) != 0) return false;
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "json";
}

FileChangeEvent CopilotWatcher::create_snapshot_event(const fs::path& snapshot_path, const std::string& snapshot_id,
                                                      const std::string& project_name) {
    FileChangeEvent ev;
    ev.path = snapshot_path;
    ev.project_name = project_name;
    ev.session_id = snapshot_id;
    struct stat st;
    ev.file_size = ::stat(snapshot_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return ev;
}

Result<std::optional<FileChangeEvent>> process_copilot_file(const SnapshotManager& snapshots,
                                                            const fs::path& file, const ProviderConfig& settings) {
    auto opened = file_io::open_regular(file);
    if (!opened) return std::move(opened).take_error();
    constexpr std::uint64_t kCap = file_io::kSessionFileBytes;
    auto too_large = [](std::uint64_t n) {
        return err(ErrorCode::Limit, "File too large: " + std::to_string(n) + " bytes (limit " + std::to_string(kCap) + ")");
    };
    if (opened->size > kCap) return too_large(opened->size);
    const int fd = opened->fd.get();
    // Read by offset, so that each reading starts at the first byte; the
    // file may grow while read, and the bound holds for what is taken.
    FromStart from_start = [fd, too_large] {
        return ReadSome([fd, too_large, at = std::uint64_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
            for (;;) {
                ssize_t n = ::pread(fd, buf, cap, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno_error(errno);
                at += static_cast<std::uint64_t>(n);
                if (at > kCap) return too_large(at);
                return static_cast<std::size_t>(n);
            }
        });
    };
    return process_copilot_text(snapshots, file, from_start, settings);
}

Result<std::optional<FileChangeEvent>> process_copilot_document(const SnapshotManager& snapshots,
                                                                const fs::path& file, std::string_view text,
                                                                const ProviderConfig& settings) {
    FromStart from_start = [text] {
        return ReadSome([text, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
            const std::size_t n = std::min(cap, text.size() - at);
            std::memcpy(buf, text.data() + at, n);
            at += n;
            return n;
        });
    };
    return process_copilot_text(snapshots, file, from_start, settings);
}

Result<std::optional<FileChangeEvent>> process_copilot_text(const SnapshotManager& snapshots, const fs::path& file,
                                                            const FromStart& from_start,
                                                            const ProviderConfig& settings) {
    using Out = std::optional<FileChangeEvent>;
    // The first reading: what the document says, its project and its
    // length; no entry is kept.
    ProjectResolver resolver;
    auto session = read_session(from_start(), [&](TimelineEntry&& e) -> Status {
        resolver.look(e);
        return {};
    });
    if (!session) return std::move(session).take_error();
    if (session->timeline_count == 0) return Out{};

    const SessionProject& project = resolver.project();
    if (project.config_error)
        log_line(logging::Level::Debug, "Failed to load copilot config: " + *project.config_error + ", using default project name");

    if (!ProjectFilter(settings).allows(project.name)) {
        log_line(logging::Level::Debug, "⏭️ Skipping project '" + project.name + "' (not in selected projects)");
        return Out{};
    }
    // The second reading makes the snapshot's lines one by one; a document
    // that changed in between is not snapshotted (its change comes next).
    const SessionHead first = *session;
    const SnapshotManager::SnapshotLines lines = [&](const SnapshotManager::LineSink& put) -> Status {
        auto again = read_session(from_start(), [&](TimelineEntry&& e) { return put(snapshot_line(e, project.cwd)); });
        if (!again) return std::move(again).take_error();
        if (again->bytes != first.bytes || again->timeline_count != first.timeline_count ||
            again->session_id != first.session_id || again->start_time != first.start_time)
            return err(ErrorCode::Busy, "the document changed while it was read");
        return {};
    };

    auto locked = snapshots.load_metadata_locked();
    if (!locked) return std::move(locked).take_error();
    auto& meta = locked->metadata;

    std::string key = file.filename().string();
    if (!is_valid_utf8(key)) return err("Invalid filename");
    // The size of the text parsed, not a fresh stat: Copilot may have rewritten
    // the file since, and a size that does not belong to the timeline read
    // would defeat the next truncation test.
    const std::uint64_t doc_size = session->bytes;
    std::uint64_t count = session->timeline_count;

    if (auto it = meta.sessions.find(key); it != meta.sessions.end()) {
        auto& entry = it->second;
        if (snapshots.is_truncated(entry, count, doc_size)) {
            KORVEL_TRY(entry.close_active_snapshot());
            std::string id = snapshots.next_snapshot_id(entry);
            auto path = snapshots.write_snapshot_file(id, lines);
            if (!path) return std::move(path).take_error();
            entry.add_snapshot(id, count, doc_size, snapshots.stamp());
            entry.source_start_time = session->start_time;
            if (auto s = snapshots.save_metadata_atomic(meta, std::move(locked->lock)); !s)
                return std::move(s).take_error();
            log_line(logging::Level::Info, "🔄 Copilot session truncated, new snapshot: " + id);
            return Out{CopilotWatcher::create_snapshot_event(*path, id, project.name)};
        }
        auto active = entry.get_active_snapshot_mut();
        if (!active) return std::move(active).take_error();
        SnapshotEntry& snap = **active;
        // The same session begun again in its file (cut short, then written
        // with a new start): its snapshot becomes the document as it is now,
        // under the same id, so its one row follows, however few entries it
        // has. Fewer entries under the same start leave it as it was.
        const bool begun_again =
            entry.source_session_id == session->session_id && entry.source_start_time != session->start_time;
        if (count < snap.last_timeline_count && !begun_again) {
            if (auto s = snapshots.save_metadata_atomic(meta, std::move(locked->lock)); !s)
                return std::move(s).take_error();
            return Out{};
        }
        std::string id = snap.snapshot_id;
        auto path = snapshots.write_snapshot_file(id, lines);
        if (!path) return std::move(path).take_error();
        snap.last_timeline_count = count;
        snap.last_updated = snapshots.stamp();
        snap.last_source_file_size = doc_size;
        entry.source_start_time = session->start_time;
        if (auto s = snapshots.save_metadata_atomic(meta, std::move(locked->lock)); !s)
            return std::move(s).take_error();
        return Out{CopilotWatcher::create_snapshot_event(*path, id, project.name)};
    }

    auto id = snapshots.get_or_create_session(meta, file, session->session_id, session->start_time, count, lines);
    if (!id) return std::move(id).take_error();
    if (auto active = meta.sessions[key].get_active_snapshot_mut()) (*active)->last_source_file_size = doc_size;
    KORVEL_TRY(snapshots.save_metadata_atomic(meta, std::move(locked->lock)));
    log_line(logging::Level::Info, "🆕 New Copilot snapshot created: " + *id);
    return Out{CopilotWatcher::create_snapshot_event(snapshots.get_snapshot_path(*id), *id, project.name)};
}

void CopilotWatcher::file_event_processor(fs_notify::ChangeReceiver rx, fs_notify::ChangeSender again_tx,
                                          fs::path session_dir, events::EventBus bus, RunningFlag running,
                                          std::shared_ptr<const Clock> clock) {
    auto snapshots = SnapshotManager::create(clock);
    if (!snapshots) {
        log_line(logging::Level::Error, "Failed to create snapshot manager: " + snapshots.error());
        return;
    }
    SnapshotPlace place(*snapshots);
    // One entry a document however often asked: a loss during a pass adds
    // only what the pass has handled already.
    StaleFiles again(std::size_t{1} << 20);
    // Every document goes through the processing again, as the catch-up at a
    // start would send it, and keeps its snapshot id: the row stays one.
    auto snapshot_again = [&](const std::string& cause) {
        std::size_t n = 0;
        std::error_code ec;
        fs::directory_iterator it(session_dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            struct stat st;
            if (!is_session_file(session_dir, p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            ++n;
            again.send_again(again_tx, p);
        }
        log_line(logging::Level::Warn,
                 "⚠ Copilot snapshots lost (" + cause + "): " + std::to_string(n) +
                     " session documents are snapshotted again");
    };
    // Settings are read again before every wait: a selection changed in the
    // interface applies to the next change.
    std::optional<ProviderConfig> settings;
    ProcessorSteps steps;
    steps.clock = std::move(clock);
    steps.prepare = [&] {
        auto loaded = config::load_provider_config(kProvider);
        if (!loaded) {
            log_line(logging::Level::Error, "Failed to load provider config: " + loaded.error());
            std::this_thread::sleep_for(kConfigRetryPause);
            return false;
        }
        settings = std::move(loaded).value();
        if (auto cause = place.lost()) snapshot_again(*cause);
        return true;
    };
    steps.qualifies = [&](const fs::path& p) { return is_session_file(session_dir, p); };
    steps.stale = [&](const fs::path& p) { return again.take(p); };
    FailureLog failures;
    steps.resolve = [&](const fs::path& p) -> std::optional<FileChangeEvent> {
        struct stat st;
        const std::uint64_t size = ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        auto result = process_copilot_file(*snapshots, p, *settings);
        if (!result) {
            failures.failed(p, size, result.code(), result.error());
            return std::nullopt;
        }
        failures.read(p);
        if (*result) place.indexed();
        return std::move(result).value();
    };
    run_processor(std::move(rx), kCopilotTexts, steps, bus, running);
}

Result<std::unique_ptr<CopilotWatcher>> CopilotWatcher::create(const std::vector<std::string>&,
                                                               std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                               events::EventBus bus,
                                                               std::shared_ptr<const Clock> clock) {
    auto setup = begin_construction(kCopilotTexts);
    if (!setup) return std::move(setup).take_error();
    fs::path session_dir = setup->home / "history-session-state";
    const bool waiting = !path_exists(session_dir);
    log_line(logging::Level::Info, "📁 Monitoring GitHub Copilot sessions: " + path_text(session_dir));

    auto [tx, rx] = fs_notify::make_channel();
    auto service = fs_notify::make_inotify_service(tx.handler());
    if (!service) return std::move(service).take_error();
    if (auto s = (*service)->watch_awaited(session_dir, fs_notify::Recursion::NonRecursive); !s)
        return std::move(s).take_error();
    if (waiting)
        log_waiting(kCopilotTexts, setup->home, session_dir);
    else
        log_line(logging::Level::Info, "📂 Watching GitHub Copilot sessions: " + path_text(session_dir));

    RunningFlag running;
    // Besides the service, the processor sends into the channel: the
    // documents it snapshots again come back as changes of them.
    auto processor = [rx = std::move(rx), tx = std::move(tx), session_dir, bus, running,
                      clock = std::move(clock)]() mutable {
        file_event_processor(std::move(rx), std::move(tx), std::move(session_dir), std::move(bus), std::move(running),
                             std::move(clock));
    };
    return std::make_unique<CopilotWatcher>(kCopilotTexts, std::move(service).value(), std::move(processor),
                                            std::move(upload_queue), running, setup->home);
}

}  // namespace korvel::providers::github_copilot
