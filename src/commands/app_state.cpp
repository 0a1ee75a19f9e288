#include "commands/app_state.hpp"

#include <iostream>

namespace korvel::commands {

std::unique_lock<std::mutex> WatcherMap::replace(const std::string& id, std::unique_ptr<providers::Watcher> w) {
    std::unique_lock lk(mu);
    auto& slot = map[id];
    auto old = std::move(slot);
    slot = std::move(w);
    old.reset();
    return lk;
}

AppState::AppState(events::EventBus bus, std::shared_ptr<database::Store> db)
    : watchers(std::make_shared<WatcherMap>()),
      upload_queue(std::make_shared<upload_queue::UploadQueue>(db)),
      event_bus(std::move(bus)),
      store(std::move(db)) {
    if (auto s = upload_queue->start_processing(); !s)
        std::cerr << "Failed to start upload queue processor: " << s.error() << "\n";
}

}  // namespace korvel::commands
