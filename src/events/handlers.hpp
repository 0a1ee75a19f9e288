#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emitter.hpp"
#include "events/bus.hpp"
#include "shutdown.hpp"

namespace korvel::events {

// Records one session in the store.
using SessionRecorder =
    std::function<Status(const std::string& provider, const std::string& project_name, const std::string& session_id,
                         const std::filesystem::path& file_path, std::uint64_t file_size,
                         const std::optional<std::string>& file_hash)>;

// Records many sessions (SessionUpdated events) at once; one status per
// event, in order.
using SessionBatchRecorder = std::function<std::vector<Status>(const std::vector<SessionEvent>& events)>;

// Records what the bus holds in batches: after the first event, what else is
// queued is taken without waiting, and repeated notifications of one file
// that is still waiting to be recorded become one (its last size wins).
class DatabaseEventHandler {
public:
    // At most this many sessions per recording.
    static constexpr std::size_t kBatchSize = 256;

    DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown, SessionRecorder recorder);
    DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown, SessionBatchRecorder recorder);
    std::vector<Status> handle_events(const std::vector<SessionEvent>& events) const;
    // Subscribes at once, then runs the handler on a thread of its own.
    static std::thread start(DatabaseEventHandler handler);

private:
    EventBus bus_;
    shutdown::ShutdownCoordinator shutdown_;
    SessionBatchRecorder recorder_;
};

// Sent beside "session-updated" for a change a watcher saw as it was
// written (not one found by catch-up); payload the session id.
inline constexpr std::string_view kSessionActivityEvent = "session-activity";

// Forwards the bus's changes to the interface.
class FrontendEventHandler {
public:
    // `recording` false: the store records nothing (it could not be opened),
    // so the interface is told of no session.
    FrontendEventHandler(AppHandle app, EventBus bus, shutdown::ShutdownCoordinator shutdown,
                         std::function<bool()> recording = {});
    static std::thread start(FrontendEventHandler handler);

private:
    AppHandle app_;
    EventBus bus_;
    shutdown::ShutdownCoordinator shutdown_;
    std::function<bool()> recording_;
};

}  // namespace korvel::events
