#pragma once
// A store that could not be opened at start (another program holds it, its
// file or folder is read-only) is tried again on a thread of its own, at
// growing intervals up to a bound, until an attempt says it is done. The
// start never waits for it, and a stop ends the wait at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel::database {

class StoreOpener {
public:
    // true: opened, or nothing more to try.
    using Attempt = std::function<bool()>;
    StoreOpener(Attempt attempt, std::chrono::milliseconds first, std::chrono::milliseconds last);
    ~StoreOpener();
    StoreOpener(const StoreOpener&) = delete;
    StoreOpener& operator=(const StoreOpener&) = delete;
    // Ends the wait between attempts (an attempt running finishes first) and
    // joins the thread. Idempotent.
    void stop_and_join();
    // Ends the current wait: the next attempt runs now (or, while one
    // runs, right after it).
    void wake();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;   // guarded by mu_
    bool woken_ = false;  // guarded by mu_
    std::thread thread_;
};

}  // namespace korvel::database
