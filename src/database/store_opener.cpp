/*
 * Retries one attempt on a background thread, which the other methods steer through two flags
 * under one mutex.
 */
#include "database/store_opener.hpp"

#include <algorithm>

namespace korvel::database {

// thread_ is declared last, so the mutex, condition variable and flags exist before it runs.
StoreOpener::StoreOpener(Attempt attempt, std::chrono::milliseconds first, std::chrono::milliseconds last)
    : thread_([this, attempt = std::move(attempt), first, last] {
          auto wait = first;
          for (;;) {
              {
                  std::unique_lock lk(mu_);
                  cv_.wait_for(lk, wait, [this] { return stop_ || woken_; });
                  if (stop_) return;
                  // Cleared before the attempt, so a wake() during it skips the next wait.
                  woken_ = false;
              }
              if (attempt()) return;
              // With first 1 s and last 5 s: 1, 2, 4, 5, 5.
              wait = std::min(wait * 2, last);
          }
      }) {}

StoreOpener::~StoreOpener() { stop_and_join(); }

void StoreOpener::wake() {
    {
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

void StoreOpener::stop_and_join() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvel::database
