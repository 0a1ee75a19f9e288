#pragma once
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "emitter.hpp"
#include "events/bus.hpp"
#include "shutdown.hpp"

namespace korvel::events {

// Records one session in the store.
using SessionRecorder =
    std::function<Status(const std::string& provider, const std::string& project_name, const std::string& session_id,
                         const std::filesystem::path& file_path, std::uint64_t file_size,
                         const std::optional<std::string>& file_hash)>;

class DatabaseEventHandler {
public:
    DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown, SessionRecorder recorder);
    Status handle_event(const SessionEvent& event) const;
    // Subscribes at once, then runs the handler on a thread of its own.
    static std::thread start(DatabaseEventHandler handler);

private:
    EventBus bus_;
    shutdown::ShutdownCoordinator shutdown_;
    SessionRecorder recorder_;
};

class FrontendEventHandler {
public:
    FrontendEventHandler(AppHandle app, EventBus bus, shutdown::ShutdownCoordinator shutdown);
    static std::thread start(FrontendEventHandler handler);

private:
    AppHandle app_;
    EventBus bus_;
    shutdown::ShutdownCoordinator shutdown_;
};

}  // namespace korvel::events
