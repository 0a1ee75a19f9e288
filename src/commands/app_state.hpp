#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "database/store.hpp"
#include "events/bus.hpp"
#include "providers/watcher.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

struct WatcherMap {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<providers::Watcher>> map;

    // Stores `w` under `id`. A watcher held there before is destroyed, and so
    // stopped, while the map is locked; the returned lock is still held.
    std::unique_lock<std::mutex> replace(const std::string& id, std::unique_ptr<providers::Watcher> w);
};

struct AppState {
    std::shared_ptr<WatcherMap> watchers;
    std::shared_ptr<upload_queue::UploadQueue> upload_queue;
    events::EventBus event_bus;
    // Never null; a store without a connection when none could be opened.
    std::shared_ptr<database::Store> store;

    explicit AppState(events::EventBus bus,
                      std::shared_ptr<database::Store> db = std::make_shared<database::Store>());
};

}  // namespace korvel::commands
