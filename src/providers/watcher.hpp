#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_util.hpp"

namespace korvel::providers {

// What the interface sees of a watcher. The counts are those of the whole
// upload queue, not of one provider.
struct WatcherStatus {
    bool is_running = false;
    std::uint64_t pending_uploads = 0, processing_uploads = 0, failed_uploads = 0;
    // The folder the watcher waits for (its tool has not made it yet, or it
    // went away); not running meanwhile.
    std::optional<std::string> waiting_for;
    // Why some of its folders are polled rather than watched (the system's
    // inotify watches ran out); it records all the same.
    std::optional<std::string> polling;
    // A link in its tool's folders that it does not follow, and why; what
    // is behind it is not recorded.
    std::optional<std::string> not_followed;
    // Its settings file could not be read at start and was set aside: what
    // was found, where it was kept, and that the defaults record meanwhile.
    std::optional<std::string> settings_set_aside;
    bool operator==(const WatcherStatus&) const = default;
};
// {"is_running", "pending_uploads", "processing_uploads", "failed_uploads"}, and
// "waiting_for" only while there is such a folder, "polling" only while
// some are polled, "not_followed" only while such a link is there,
// "settings_set_aside" only while that holds.
ojson to_json(const WatcherStatus& s);

// One running provider watcher. Destroying it stops it, releases its
// notification service (whose thread is joined) and joins its processor
// thread: nothing of it runs afterwards.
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
