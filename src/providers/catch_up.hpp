#pragma once
// Sessions written while the program was not running: after the watchers
// start, the session files of every enabled provider are compared with what
// the store holds (path, size and time of the last recording), and what is
// new or changed is published on the event bus for the database handler to
// record, like a watcher's change. Gemini Code and OpenCode sessions are
// converted into the transcript cache first, but only those whose sources
// changed since their transcript was written. Before this pass such files
// stayed unrecorded until they changed again. A session that takes more
// than a quick reading is handled after the quick ones of every provider,
// as the watchers send such files to their background readers.
//
// Each provider lists its own sessions (its registry entry's `catch_up`);
// what such a lister works with is below.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "database/sessions.hpp"
#include "database/store.hpp"
#include "events/bus.hpp"
#include "providers/common.hpp"
#include "util/fs_notify.hpp"

namespace korvel::providers::catch_up {

struct Options {
    // A Gemini chat, OpenCode session or Copilot document larger than this,
    // or (Gemini, OpenCode) slower to convert, waits for the others.
    std::uint64_t quick_bytes = 8ull << 20;
    std::chrono::milliseconds quick_time{250};
};

// Hands each found session to the database handler, as a watcher would: it
// is the one writer of watched sessions, so a file that grows right now is
// recorded in the order its sizes were seen, never with an older size last.
class Publisher {
public:
    Publisher(const events::EventBus& bus, const std::atomic<bool>& stop) : bus_(bus), stop_(stop) {}
    void operator()(const char* provider, const FileChangeEvent& ev);
    std::size_t sent() const { return sent_; }

private:
    const events::EventBus& bus_;
    const std::atomic<bool>& stop_;
    std::size_t sent_ = 0;
};

// What one provider's lister works with. A session that needs more than a
// quick reading goes to `later`, run once every provider's quick ones are
// handed on, so one long file never holds up the others.
struct Pass {
    const std::atomic<bool>& stop;
    Publisher& out;
    const Options& options;
    std::vector<std::function<void()>>& later;
    // What the store holds of the provider being listed.
    const database::StoredFiles* stored = nullptr;
    std::shared_ptr<const Clock> clock;  // never null

    bool stopped() const { return stop.load(); }
    bool quick_size(std::uint64_t bytes) const { return bytes <= options.quick_bytes; }
    std::chrono::steady_clock::time_point quick_deadline() const {
        return std::chrono::steady_clock::now() + options.quick_time;
    }
    // New to the store, of another size, or written after its row was.
    bool changed(const fs::path& path, const struct stat& st) const;
    // Gemini Code, OpenCode and Copilot: the store records the copy made
    // from the provider's own files. It is current when written after the
    // latest change of its sources (an equal time counts as later: changes
    // within one clock tick share a time) and held by the store as it is.
    bool transcript_current(const fs::path& cached, std::int64_t source_change) const;
};

// The status change time moves with every write, rename and restore too,
// also when a copy keeps its old modification time.
std::int64_t change_nanos(const struct stat& st);

// Regular files below dir, a link taken for what it leads to (a file by
// its target's status; a folder followed unless it leads nowhere, back up
// the tree or into ~/.korvel), each folder once.
template <class F>
void each_file(const fs::path& dir, const std::atomic<bool>& stop, F f) {
    std::vector<fs::path> todo{dir};
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!todo.empty() && !stop.load()) {
        const fs::path d = std::move(todo.back());
        todo.pop_back();
        struct stat ds;
        if (::stat(d.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !seen.insert({ds.st_dev, ds.st_ino}).second) continue;
        std::error_code ec;
        fs::directory_iterator it(d, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end && !stop.load(); it.increment(ec)) {
            const fs::path& p = it->path();
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                if (::stat(p.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode) && fs_notify::folder_link_refused(p)) continue;
            }
            if (S_ISDIR(st.st_mode))
                todo.push_back(p);
            else if (S_ISREG(st.st_mode))
                f(p, st);
        }
    }
}

// One pass; returns early, between files and inside a long conversion,
// once `stop` is set. Returns how many sessions it published.
// Times (Copilot's snapshot index) come from `clock`; the system's when null.
// With `only`, the pass covers that provider alone.
std::size_t run(database::Store& store, const events::EventBus& bus, const std::atomic<bool>& stop,
                const Options& options = {}, std::shared_ptr<const Clock> clock = nullptr,
                std::string_view only = {});

// The pass on a thread of its own, run again while recording is paused and
// once a pause ends (see recording_pause.hpp); destruction asks it to stop
// and joins it. A second thread runs a pass over one provider whenever its
// watcher lost changes or started (see missed_changes.hpp).
class CatchUp {
public:
    CatchUp(std::shared_ptr<database::Store> store, events::EventBus bus, std::shared_ptr<const Clock> clock);
    ~CatchUp();
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;
    void stop_and_join();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::thread missed_;
};

}  // namespace korvel::providers::catch_up
