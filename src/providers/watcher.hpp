#pragma once
#include <cstdint>
#include <string_view>

#include "json/json_util.hpp"

namespace korvel::providers {

// What the interface sees of a watcher. The counts are those of the whole
// upload queue, not of one provider.
struct WatcherStatus {
    bool is_running = false;
    std::uint64_t pending_uploads = 0, processing_uploads = 0, failed_uploads = 0;
    bool operator==(const WatcherStatus&) const = default;
};
// {"is_running", "pending_uploads", "processing_uploads", "failed_uploads"}
ojson to_json(const WatcherStatus& s);

// One running provider watcher. Destroying it stops it and releases its
// notification service without waiting for its threads.
class Watcher {
public:
    virtual ~Watcher() = default;
    // Clears the running flag and returns at once.
    virtual void stop() = 0;
    // Clears the running flag without a log line: for a watcher about to be
    // destroyed (which stops it) while someone may still hold it.
    virtual void halt() = 0;
    virtual WatcherStatus get_status() const = 0;
    // The provider's catalog id ("claude-code", ...).
    virtual std::string_view provider_id() const = 0;
};

}  // namespace korvel::providers
