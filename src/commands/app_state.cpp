#include "commands/app_state.hpp"

#include "logging.hpp"
#include "net/curl_http_client.hpp"
#include "providers/history_import.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

void WatcherMap::replace(const std::string& id, std::unique_ptr<providers::Watcher> w) {
    std::lock_guard lk(mu_);
    auto& slot = map_[id];
    // Destroyed (stopped, its thread joined) before the new one is visible,
    // so two watchers of one provider never publish at once. A status reader
    // may still hold it; it then goes when that reader lets go.
    auto old = std::move(slot);
    slot = std::move(w);
    if (old) old->halt();
    old.reset();
}

void WatcherMap::remove(const std::string& id) {
    std::shared_ptr<providers::Watcher> old;
    {
        std::lock_guard lk(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        old = std::move(it->second);
        map_.erase(it);
    }
    if (old) old->stop();
    old.reset();
}

std::shared_ptr<providers::Watcher> WatcherMap::get(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

std::vector<std::string> WatcherMap::ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [id, w] : map_) out.push_back(id);
    return out;
}

void WatcherMap::clear() {
    std::map<std::string, std::shared_ptr<providers::Watcher>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(map_);
    }
    for (auto& [id, w] : all)
        if (w) w->stop();
    all.clear();
}

AppState::AppState(events::EventBus bus, std::shared_ptr<database::Store> db, std::shared_ptr<const Clock> app_clock)
    : watchers(std::make_shared<WatcherMap>()),
      event_bus(std::move(bus)),
      store(std::move(db)),
      runtime(std::make_shared<Runtime>()),
      clock(app_clock ? std::move(app_clock) : std::make_shared<SystemClock>()),
      http(std::make_shared<net::CurlHttpClient>()),
      sign_ins(std::make_shared<SignIns>()),
      paths(Paths::current()),
      sync_progress(std::make_shared<providers::history_import::SyncProgressStore>()) {
    upload_queue = std::make_shared<upload_queue::UploadQueue>(store, http, clock);
    // What failed for a cause that may have passed (a busy or unreachable
    // server) is tried again at each start; a refusal waits for the user.
    upload_queue->retry_passing_failures_once_open();
    if (auto s = upload_queue->start_processing(); !s)
        logging::app_log(logging::Level::Error, "korvel_desktop", "Failed to start upload queue processor: " + s.error());
}

}  // namespace korvel::commands
