#pragma once
// Changes a watcher could not take: its change channel was full, or the
// kernel's inotify queue overflowed (thousands of files at once, as `cp -r`
// of a big tree makes them). The watcher asks for a catch-up pass over its
// provider's folders, which compares them with the store and hands on what
// is not recorded, so nothing waits for a restart. The catch-up's thread
// (catch_up::CatchUp) serves the requests and writes the WARN saying so.

#include <atomic>
#include <string>
#include <vector>

#include "util/fs_notify.hpp"

namespace korvel::providers::missed_changes {

// From a watcher's processor: when `e` says changes were lost, a pass over
// `provider` is asked for and true returned; false for any other error.
bool report(const std::string& provider, const fs_notify::ServiceError& e);

struct Request {
    std::string provider;
    std::string cause;  // what the service said, e.g. "change queue full: changes dropped"
};

// For the catch-up: waits until a pass is asked for and the losses calmed
// down (half a second without one, five seconds at most), or until `stop` is
// set and wake() called (then nothing). Each provider comes once, however
// often it asked meanwhile: one pass after its latest loss covers the earlier.
std::vector<Request> wait(const std::atomic<bool>& stop);
void wake();

}  // namespace korvel::providers::missed_changes
