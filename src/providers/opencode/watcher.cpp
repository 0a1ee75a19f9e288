#include "providers/opencode/watcher.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "providers/missed_changes.hpp"
#include "providers/transcript_cache.hpp"
#include "util/keyed_lane.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"
#include "recording_pause.hpp"

namespace korvel::providers::opencode {

using namespace std::chrono_literals;

const WatcherTexts kOpenCodeTexts{
    "opencode",
    "🔍 Starting OpenCode file monitoring",
    "OpenCode provider is not enabled",
    "OpenCode home directory does not exist: ",
    500ms,
    "OpenCode file watcher error: ",
    "OpenCode file watcher channel disconnected",
    "🛑 OpenCode file monitoring stopped",
    "🛑 Stopping OpenCode file monitoring",
    "",
    "",
};

namespace {

constexpr const char* kProvider = "opencode";
// One batch of queued notifications handled before the next conversion pass.
constexpr std::size_t kBatchLimit = 4096;
// A storage folder (a message's parts, a session's messages) unchanged for
// this long belongs to a message or session that is done.
constexpr std::chrono::minutes kQuietFolders{10};
// What the watcher's own thread reads of one session at most; a session
// that needs more goes to the slow converters, so the others never wait.
constexpr std::uint64_t kQuickBytes = 8ull << 20;
constexpr std::chrono::milliseconds kQuickTime{250};
constexpr std::size_t kSlowThreads = 2;
// Distinct sessions with the slow converters, waiting or being converted.
constexpr std::size_t kSlowSessions = 64;

void log_line(logging::Level level, const std::string& message) { watcher_log(kProvider, level, message); }

// The reader's warnings, each text once per watcher (a broken record is
// met again at every change near it).
// Its texts name the file and its size, so a file that grows is named again.
class WarnOnce {
public:
    void operator()(const std::string& message) {
        std::lock_guard lk(mu_);
        if (seen_.size() >= 4096) seen_.clear();
        if (seen_.insert(message).second) warn_in_provider_log(message);
    }

private:
    std::mutex mu_;
    std::unordered_set<std::string> seen_;
};

struct Converted {
    fs::path file;
    std::string project_name;
};

Result<Converted> convert(const OpenCodeParser& parser, const std::string& session_id, const ConvertBounds& bounds) {
    if (!transcript_cache::is_plain_component(session_id))
        return err(ErrorCode::InvalidInput, "Invalid session id for the transcript cache: " + session_id);
    auto dir = transcript_cache::prepare_directory(kProvider);
    if (!dir) {
        if (dir.code() == ErrorCode::NotFound) return err(ErrorCode::NotFound, "Could not find home directory");
        return std::move(dir).take_error();
    }
    fs::path file = transcript_cache::file_of(*dir, session_id);
    auto parsed = parser.write_session(session_id, file, bounds);
    if (!parsed) {
        if (parsed.code() == ErrorCode::Busy || parsed.code() == ErrorCode::Unavailable) return std::move(parsed).take_error();
        return err(parsed.code(), "Failed to parse OpenCode session " + session_id + ": " + parsed.error());
    }
    log_line(logging::Level::Info, "📝 Aggregated session " + session_id + " → " + path_text(file) + " (" +
                                       std::to_string(parsed->transcript_bytes) +
                                       " bytes, project: " + parsed->project_name + ")");
    return Converted{std::move(file), std::move(parsed->project_name)};
}

// Logs a failure of one session unless it is the one logged last for it,
// here or by a catch-up pass. A session refused for a bound is a warning
// (the reason is its own doing), any other failure an error.
void log_once(const std::string& id, std::string& last_error, ErrorCode code, const std::string& message) {
    if (last_error == message) return;
    last_error = message;
    recording_pause().cache_failed(code, message);
    if (transcript_cache::first_failure(kProvider, id, message))
        log_line(code == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error, message);
}

Status publish(const events::EventBus& bus, const std::string& id, const Converted& done) {
    struct stat st;
    std::uint64_t size = ::stat(done.file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto r = bus.publish(kProvider, events::SessionUpdated{id, done.project_name, done.file, size});
    if (!r) return err(r.code(), "Failed to publish session event: " + r.error());
    return {};
}

// Converts the sessions that need more than a quick reading, on threads of
// their own; joined on destruction. Later changes of such a session come
// here directly, and those made while it is converted merge into one more
// conversion.
class SlowConverters {
public:
    SlowConverters(const OpenCodeParser& parser, const events::EventBus& bus, const RunningFlag& running)
        : parser_(parser), bus_(bus), running_(running), lane_(kSlowThreads, kSlowSessions, [this](const std::string& id, const Nothing&) {
              run(id);
              return Lane::After{};
          }) {}
    SlowConverters(const SlowConverters&) = delete;
    SlowConverters& operator=(const SlowConverters&) = delete;

    bool knows(const std::string& id) const {
        std::lock_guard lk(mu_);
        return slow_before_.count(id) != 0;
    }

    // False when they hold as many sessions as they take: handed again later.
    bool hand(const std::string& id) {
        {
            std::lock_guard lk(mu_);
            if (slow_before_.size() >= 4096) slow_before_.clear();
            slow_before_.insert(id);
        }
        return lane_.hand(id, {}) != Lane::Handed::Full;
    }

private:
    struct Nothing {};
    using Lane = util::KeyedLane<Nothing>;

    void run(const std::string& id) {
        if (!running_.get()) return;  // the watcher stops: nothing more is converted
        ConvertBounds bounds;
        bounds.stopped = [this] { return lane_.stopping() || !running_.get(); };
        auto done = convert(parser_, id, bounds);
        if (!done && done.code() == ErrorCode::Unavailable) return;  // stopped
        std::string message;
        std::optional<Error> failure;
        if (!done) {
            failure = std::move(done).take_error();
            message = "Failed to aggregate session " + id + ": " + failure->message;
        } else if (auto p = publish(bus_, id, *done); !p) {
            failure = std::move(p).take_error();
            message = failure->message;
        }
        std::lock_guard lk(mu_);
        if (failure) {
            if (last_error_.size() >= 4096) last_error_.clear();
            log_once(id, last_error_[id], failure->code, message);
        } else {
            last_error_.erase(id);
            transcript_cache::written(kProvider, id);
        }
    }

    const OpenCodeParser& parser_;
    const events::EventBus& bus_;
    const RunningFlag& running_;
    mutable std::mutex mu_;
    std::unordered_set<std::string> slow_before_;
    std::unordered_map<std::string, std::string> last_error_;
    Lane lane_;  // last: its threads are joined before the rest goes
};

void conversion_pass(PendingSessions& pending, const OpenCodeParser& parser, SlowConverters& slow,
                     const events::EventBus& bus, const RunningFlag& running, const Clock& clock) {
    for (const auto& id : pending.due(clock.steady_now())) {
        if (!running.get()) return;
        PendingSessions::Entry* entry = pending.find(id);
        if (slow.knows(id)) {
            if (slow.hand(id)) entry->waiting = false;
            continue;
        }
        ConvertBounds quick;
        quick.give_up_bytes = kQuickBytes;
        quick.give_up_at = std::chrono::steady_clock::now() + kQuickTime;
        quick.stopped = [&running] { return !running.get(); };
        auto done = convert(parser, id, quick);
        if (!done && done.code() == ErrorCode::Unavailable) return;  // stopped
        if (!done && done.code() == ErrorCode::Busy) {
            // Full: still waiting, handed at a later pass.
            if (slow.hand(id)) entry->waiting = false;
            continue;
        }
        if (!done) {
            // Tried again at the session's next change, not at every pass.
            entry->waiting = false;
            log_once(id, entry->last_error, done.code(), "Failed to aggregate session " + id + ": " + done.error());
            continue;
        }
        if (auto r = publish(bus, id, *done); !r) {
            log_once(id, entry->last_error, r.code(), r.error());
            continue;  // still waiting: converted and published again at the next pass
        }
        entry->waiting = false;
        entry->last_error.clear();
        transcript_cache::written(kProvider, id);
    }
}

// The folders that hold one session's messages or one message's parts.
bool per_record_folder(const fs::path& storage, const fs::path& dir) {
    auto below = components_below(storage, dir);
    return below && below->size() == 2 && ((*below)[0] == "message" || (*below)[0] == "part");
}

// What a record written tells of where the next ones go: a session's
// record changes with every message it gets, a message's with its parts.
// Their folders, quiet for long, are watched again.
void hint_next_records(const fs::path& storage, const fs::path& path, const fs_notify::NotifyService::LookHint& hint) {
    auto below = components_below(storage, path);
    if (!below || below->size() != 3 || !(*below)[2].ends_with(".json")) return;
    const std::string& kind = (*below)[0];
    const std::string id = (*below)[2].substr(0, (*below)[2].size() - 5);
    if (id.empty() || !transcript_cache::is_plain_component(id)) return;
    if (kind == "session") hint(storage / "message" / id);
    if (kind == "message") hint(storage / "part" / id);
}

void file_event_processor(fs_notify::ChangeReceiver rx, const fs::path& storage, const FollowedProjects& followed,
                          const events::EventBus& bus, const RunningFlag& running, const Clock& clock,
                          const fs_notify::NotifyService::LookHint& hint) {
    WarnOnce warn_once;
    OpenCodeParser parser(storage, [&](const std::string& m) { warn_once(m); });
    PendingSessions pending;
    SlowConverters slow(parser, bus, running);
    running.attach(rx);
    for (;;) {
        if (!running.get()) break;
        auto got = rx.recv_timeout(kOpenCodeTexts.receive_timeout);
        if (std::holds_alternative<fs_notify::Disconnected>(got)) {
            log_channel_closed(kOpenCodeTexts, running);
            break;
        }
        if (auto* first = std::get_if<fs_notify::Notification>(&got)) {
            std::vector<fs_notify::Notification> batch;
            batch.push_back(std::move(*first));
            while (batch.size() < kBatchLimit) {
                auto more = rx.try_recv();
                auto* n = std::get_if<fs_notify::Notification>(&more);
                if (!n) break;
                batch.push_back(std::move(*n));
            }
            ChangeMapper mapper(storage, parser, followed);
            for (const auto& item : batch) {
                if (auto* e = std::get_if<fs_notify::ServiceError>(&item)) {
                    if (log_watch_limit(kProvider, *e)) continue;
                    if (!missed_changes::report(kProvider, *e))
                        log_line(logging::Level::Error, std::string(kOpenCodeTexts.service_error) + fs_notify::describe(*e));
                    continue;
                }
                const auto& change = std::get<fs_notify::Change>(item);
                if (log_root_change(kProvider, change) || !change.is_create_or_modify()) continue;
                for (const auto& p : change.paths) {
                    hint_next_records(storage, p, hint);
                    if (auto ev = mapper.map(p)) pending.record(*ev, clock.steady_now());
                }
            }
        }
        conversion_pass(pending, parser, slow, bus, running, clock);
    }
    log_line(logging::Level::Info, kOpenCodeTexts.end);
}

}  // namespace

bool FollowedProjects::follows(const std::string& name) const {
    return all || std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> ChangeMapper::project_of_session(const std::string& session_id) {
    auto it = session_project_.find(session_id);
    if (it == session_project_.end()) it = session_project_.emplace(session_id, parser_.get_project_for_session(session_id)).first;
    return it->second;
}

const OpenCodeProject* ChangeMapper::project_record(const std::string& project_id) {
    if (!projects_ && !projects_failed_) {
        auto all = parser_.get_all_projects();
        if (all)
            projects_ = std::move(all).value();
        else
            projects_failed_ = true;
    }
    if (!projects_) return nullptr;
    for (const auto& p : *projects_)
        if (p.id == project_id) return &p;
    return nullptr;
}

bool ChangeMapper::selected(const std::string& project_id) {
    if (followed_.all) return true;
    const OpenCodeProject* p = project_record(project_id);
    return p && followed_.follows(project_name_of(p->worktree));
}

std::optional<SessionChangeEvent> ChangeMapper::map(const fs::path& path) {
    const std::string name = path.filename().native();
    if (is_valid_utf8(name) && !name.empty() && name[0] == '.') return std::nullopt;
    if (!is_record_file_name(name)) return std::nullopt;
    auto below = components_below(storage_, path);
    if (!below || below->empty()) return std::nullopt;
    const std::vector<std::string>& c = *below;
    for (const auto& part : c)
        if (!is_valid_utf8(part)) return std::nullopt;

    SessionChangeEvent ev;
    ev.paths = {path};
    if (c[0] == "session" && c.size() >= 3) {
        if (c[2].size() < 5 || !c[2].ends_with(".json")) return std::nullopt;
        ev.project_id = c[1];
        ev.session_id = c[2].substr(0, c[2].size() - 5);
        if (!transcript_cache::is_plain_component(ev.session_id)) return std::nullopt;
        if (!selected(ev.project_id)) return std::nullopt;
        return ev;
    }
    if (c[0] == "message" && c.size() >= 3) {
        ev.session_id = c[1];
        auto project = project_of_session(ev.session_id);
        if (!project || !selected(*project)) return std::nullopt;
        ev.project_id = std::move(*project);
        return ev;
    }
    if (c[0] == "part") {
        const fs::path message_dir = path.parent_path();
        auto it = part_session_.find(message_dir.native());
        if (it == part_session_.end())
            it = part_session_.emplace(message_dir.native(), parser_.get_session_for_part(path)).first;
        if (!it->second) return std::nullopt;
        ev.session_id = *it->second;
        auto project = project_of_session(ev.session_id);
        if (!project) return std::nullopt;
        const OpenCodeProject* record = project_record(*project);
        if (!record || !followed_.follows(project_name_of(record->worktree))) return std::nullopt;
        ev.project_id = std::move(*project);
        return ev;
    }
    return std::nullopt;
}

void PendingSessions::record(const SessionChangeEvent& change, Clock::SteadyTime now) {
    auto [it, fresh] = entries_.try_emplace(change.session_id);
    if (fresh) it->second.project_id = change.project_id;
    it->second.last_change = now;
    it->second.waiting = true;
}

std::vector<std::string> PendingSessions::due(Clock::SteadyTime now) const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_)
        if (e.waiting && now - e.last_change >= kQuiet) out.push_back(id);
    return out;
}

PendingSessions::Entry* PendingSessions::find(const std::string& session_id) {
    auto it = entries_.find(session_id);
    return it == entries_.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<OpenCodeWatcher>> OpenCodeWatcher::create(const std::vector<std::string>& projects,
                                                                 std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                                 const events::EventBus& bus,
                                                                 std::shared_ptr<const Clock> clock) {
    auto setup = begin_construction(kOpenCodeTexts);
    if (!setup) return std::move(setup).take_error();
    const fs::path storage = setup->home / "storage";
    const bool waiting = !path_exists(storage);
    OpenCodeParser parser(storage);

    FollowedProjects followed;
    followed.all = project_selection_of(setup->config) == ProjectSelection::All;
    if (followed.all) {
        auto all = parser.get_all_projects();
        if (!all) return err(all.code(), "Failed to discover projects: " + all.error());
        for (const auto& p : *all) followed.names.push_back(project_name_of(p.worktree));
    } else {
        for (const auto& name : setup->config.selectedProjects)
            if (std::find(projects.begin(), projects.end(), name) != projects.end()) followed.names.push_back(name);
        if (followed.names.empty()) return err(ErrorCode::InvalidInput, "No valid projects selected for watching");
    }
    std::string joined;
    for (const auto& n : followed.names) joined += (joined.empty() ? "" : ", ") + n;
    log_line(logging::Level::Info,
             "📁 Monitoring " + std::to_string(followed.names.size()) + " OpenCode projects: " + joined);

    auto [tx, rx] = fs_notify::make_channel();
    // A folder per message and per part: those of messages long done give
    // their watches back, or watches would grow with every message, and
    // are not looked at: a session's record or a message's record changes
    // when more comes, and names the folder to watch again. The folders
    // above them and the session index keep their watches.
    fs_notify::InotifyOptions watching;
    watching.release_quiet = kQuietFolders;
    watching.may_release = [storage](const fs::path& dir) { return per_record_folder(storage, dir); };
    auto svc = fs_notify::make_inotify_service(tx.handler(), watching);
    if (!svc) return std::move(svc).take_error();
    // The service's handler is now the only sending end.
    { auto drop = std::move(tx); }
    KORVEL_TRY((*svc)->watch_awaited(storage, fs_notify::Recursion::Recursive));
    if (waiting)
        log_waiting(kOpenCodeTexts, setup->home, storage);
    else
        log_line(logging::Level::Info, "📂 Watching OpenCode storage: " + path_text(storage));

    RunningFlag running;
    if (!clock) clock = std::make_shared<SystemClock>();
    auto processor = [rx = std::move(rx), storage, followed = std::move(followed), bus, running,
                      clock = std::move(clock), hint = (*svc)->look_hint()]() mutable {
        file_event_processor(std::move(rx), storage, followed, bus, running, *clock, hint);
    };
    return std::make_unique<OpenCodeWatcher>(kOpenCodeTexts, std::move(svc).value(), std::move(processor),
                                             std::move(upload_queue), running, setup->home);
}

}  // namespace korvel::providers::opencode
