#pragma once
// The store's folder watched by the kernel: a rename onto the store's name,
// a new file there, its removal, a move away or a change of its links is
// told at once, so that the host lets the old file's log go before another
// program opening the new file could play it. The look every few seconds
// stays, for what the kernel does not say (a watch that could not be
// made, a folder made again, a full event queue).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel::database {

class StoreFolderWatch {
public:
    // Watches the file's folder from now on; what it saw is told once
    // start() has given whom to tell.
    explicit StoreFolderWatch(std::filesystem::path file);
    ~StoreFolderWatch();
    StoreFolderWatch(const StoreFolderWatch&) = delete;
    StoreFolderWatch& operator=(const StoreFolderWatch&) = delete;
    // `changed` runs on the watch's own thread for each batch of events
    // naming the file (or the folder itself gone, or events lost). Once.
    void start(std::function<void()> changed);
    // Watches the folder now at the file's path again (made again, or
    // replaced by another): cheap when it is the same. Any thread.
    void rearm();
    // Ends the thread; idempotent.
    void stop_and_join();
    // Whether the folder is watched now.
    bool watching() const;

private:
    void run();

    const std::filesystem::path file_;
    std::function<void()> changed_;
    int inotify_ = -1, wake_ = -1;
    mutable std::mutex mu_;
    std::optional<int> wd_;  // guarded by mu_
    std::thread thread_;
};

}  // namespace korvel::database
