#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/sign_ins.hpp"
#include "database/store.hpp"
#include "events/bus.hpp"
#include "net/http_client.hpp"
#include "providers/watcher.hpp"
#include "runtime.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace korvel::upload_queue {
class UploadQueue;
}

namespace korvel::providers::history_import {
class SyncProgressStore;
}

namespace korvel::commands {

// The running watchers, at most one per provider.
class WatcherMap {
public:
    // Stores `w` under `id`. A watcher held there before is stopped first,
    // so it publishes nothing more.
    void replace(const std::string& id, std::unique_ptr<providers::Watcher> w);
    // Stops and destroys the watcher under `id`, if any.
    void remove(const std::string& id);
    // The watcher under `id`, kept alive while the caller uses it.
    std::shared_ptr<providers::Watcher> get(const std::string& id) const;
    // The provider ids with a watcher, in order.
    std::vector<std::string> ids() const;
    // Stops and destroys every watcher (shutdown).
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<providers::Watcher>> map_;
};

// Provider settings found unreadable at start and set aside: what each
// provider's status says of it, until good settings are saved.
class SettingsNotes {
public:
    void set(const std::string& provider_id, std::string note) {
        std::lock_guard lk(mu_);
        notes_[provider_id] = std::move(note);
    }
    void clear(const std::string& provider_id) {
        std::lock_guard lk(mu_);
        notes_.erase(provider_id);
    }
    std::optional<std::string> get(const std::string& provider_id) const {
        std::lock_guard lk(mu_);
        auto it = notes_.find(provider_id);
        if (it == notes_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> notes_;
};

// What commands, handlers and background work share. The clock is reached
// from here, never the system's directly; `paths` is the environment's at
// start, which the commands' own path checks use (the lower layers read
// Paths::current(), the same environment, themselves).
struct AppState {
    std::shared_ptr<WatcherMap> watchers;
    std::shared_ptr<upload_queue::UploadQueue> upload_queue;
    events::EventBus event_bus;
    // Never null; a store without a connection when none could be opened.
    std::shared_ptr<database::Store> store;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<const Clock> clock;
    // Everything that talks to a server goes through this.
    std::shared_ptr<net::HttpClient> http;
    // Never null. Shutdown cancels the sign-ins waiting here.
    std::shared_ptr<SignIns> sign_ins;
    // Never null.
    std::shared_ptr<SettingsNotes> settings_notes = std::make_shared<SettingsNotes>();
    Paths paths;
    // The history import's progress, per provider.
    std::shared_ptr<providers::history_import::SyncProgressStore> sync_progress;
    // Requested when the program starts closing: long work in progress (a
    // history scan) ends at its next check instead of being waited out.
    std::stop_source stop;
    // Starts a program that outlives the call (the desktop's opener).
    std::function<Status(const std::vector<std::string>& argv)> launch = process::spawn_detached;

    // `app_clock`: the clock the store and the bus were made with; the
    // system's when null.
    explicit AppState(events::EventBus bus,
                      std::shared_ptr<database::Store> db = std::make_shared<database::Store>(),
                      std::shared_ptr<const Clock> app_clock = nullptr);
};

}  // namespace korvel::commands
