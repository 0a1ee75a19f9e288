#include "commands/app_state.hpp"

#include <iostream>

namespace korvel::commands {

AppState::AppState(events::EventBus bus)
    : watchers(std::make_shared<WatcherMap>()),
      upload_queue(std::make_shared<upload_queue::UploadQueue>()),
      event_bus(std::move(bus)) {
    if (auto s = upload_queue->start_processing(); !s)
        std::cerr << "Failed to start upload queue processor: " << s.error() << "\n";
}

}  // namespace korvel::commands
