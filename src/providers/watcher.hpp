#pragma once
#include "json_util.hpp"

namespace korvel::providers {

struct WatcherStatus {
    bool is_running = false;
    std::uint64_t pending = 0, processing = 0, failed = 0;
};

// One running provider watcher. Destroying it stops it.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void stop() = 0;
    virtual WatcherStatus get_status() const = 0;
};

}  // namespace korvel::providers
