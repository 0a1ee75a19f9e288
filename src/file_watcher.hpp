#pragma once
// Tells the interface when ~/.korvel/config.json changes, whoever changed it.

#include <memory>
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

Result<std::unique_ptr<ConfigFileWatcher>> start_config_file_watcher(AppHandle window);

}  // namespace korvel::file_watcher
