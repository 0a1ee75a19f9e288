#pragma once
// Tells the interface when ~/.korvel/config.json changes, whoever changed it.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "emitter.hpp"
#include "error.hpp"

namespace korvel::file_watcher {

class ConfigFileWatcher {
public:
    ~ConfigFileWatcher();
    ConfigFileWatcher(const ConfigFileWatcher&) = delete;
    ConfigFileWatcher& operator=(const ConfigFileWatcher&) = delete;

    struct Impl;
    explicit ConfigFileWatcher(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Changes closer than this to the previous relevant change are dropped.
inline constexpr int kDebounceMs = 500;

// A change is reported only when at least kDebounceMs have passed since the
// previous relevant change, reported or dropped.
class Debouncer {
public:
    bool accept(std::chrono::steady_clock::time_point now) {
        bool drop = last_ && now - *last_ < std::chrono::milliseconds(kDebounceMs);
        last_ = now;
        return !drop;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

Result<std::unique_ptr<ConfigFileWatcher>> start_config_file_watcher(AppHandle window);

}  // namespace korvel::file_watcher
