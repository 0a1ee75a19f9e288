#pragma once
// Changes a watcher could not take: its change channel was full, or the
// kernel's inotify queue overflowed (thousands of files at once, as `cp -r`
// of a big tree makes them). The watcher asks for a catch-up pass over its
// provider's folders, which compares them with the store and hands on what
// is not recorded, so nothing waits for a restart. The catch-up's thread
// (catch_up::CatchUp) serves the requests and writes the WARN saying so.
//
// A watcher that starts (at start-up, by command, its provider switched on)
// asks for such a pass too: what changed while none ran is recorded then,
// as a restart's catch-up would.

#include <atomic>
#include <string>
#include <vector>

#include "util/fs_notify.hpp"

namespace korvel::providers::missed_changes {

// From a watcher's processor: when `e` says changes were lost, a pass over
// `provider` is asked for and true returned; false for any other error.
bool report(const std::string& provider, const fs_notify::ServiceError& e);

// A pass over `provider` for what changed while its watcher was not running.
void watcher_started(const std::string& provider);

// The cause of a pass asked for by cache_lost.
inline constexpr const char* kCacheLost = "its transcript cache was gone";
// A pass over `provider` whose transcript cache went while running: its
// transcripts are written again from the tool's files.
void cache_lost(const std::string& provider);

// The cause of a pass asked for by moved_out.
inline constexpr const char* kMovedOut = "a session file or folder left the followed projects";
// A pass over `provider` after a file or folder left the folders its
// watcher follows (moved out of a project selection, a selected folder
// renamed): the rows of files gone from there follow them where they are.
void moved_out(const std::string& provider);

// The cause of a pass asked for by imported.
inline constexpr const char* kImported = "a history import";
// A pass over `provider` after its history import, which reads only the
// followed projects: the rows of files gone from there follow them too.
void imported(const std::string& provider);

struct Request {
    std::string provider;
    // What the service said, e.g. "change queue full: changes dropped";
    // empty for a watcher that started.
    std::string cause;
};

// For the catch-up: waits until a pass is asked for and the losses calmed
// down (half a second without one, five seconds at most), or until `stop` is
// set and wake() called (then nothing). Each provider comes once, however
// often it asked meanwhile: one pass after its latest loss covers the earlier.
std::vector<Request> wait(const std::atomic<bool>& stop);
void wake();
// For a pass over every provider about to begin: the starts asked for
// before it are covered by it.
void forget_starts();

}  // namespace korvel::providers::missed_changes
