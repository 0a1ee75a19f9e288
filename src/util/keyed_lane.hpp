#pragma once
// Work that may take long, done by name on a few threads of its own so
// that its callers never wait for it. Work handed for a name already held
// merges into it: while it waits it is replaced, while it is done it is done
// once more afterwards, with the latest. The names held (waiting or being
// done) are bounded; past the bound a name is refused and the caller says
// what then. Stopping lets the work in progress see stopping() and end,
// drops what waits and joins the threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::util {

template <class Work>
class KeyedLane {
public:
    // What a job leaves to be done once its name is let go (nothing when
    // empty): whoever it tells finds the name free.
    using After = std::function<void()>;
    using Job = std::function<After(const std::string& key, const Work& work)>;
    enum class Handed { Merged, Queued, Full };

    // `threads` may be 0: then every name is refused.
    KeyedLane(std::size_t threads, std::size_t keys, Job job) : keys_(keys), job_(std::move(job)) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    KeyedLane(const KeyedLane&) = delete;
    KeyedLane& operator=(const KeyedLane&) = delete;
    ~KeyedLane() { stop(); }

    // Merges into the name when it is held; false when it is not.
    bool merge(const std::string& key, Work work) {
        std::lock_guard lk(mu_);
        return merge_locked(key, std::move(work));
    }

    // Merges, or queues the name behind those waiting, or refuses it at the
    // bound. After stop() a name is taken but never done.
    Handed hand(const std::string& key, Work work) {
        {
            std::lock_guard lk(mu_);
            if (merge_locked(key, work)) return Handed::Merged;
            if (slots_.size() >= keys_ || threads_.empty()) return Handed::Full;
            slots_.emplace(key, Slot{std::move(work)});
            waiting_.push_back(key);
        }
        cv_.notify_one();
        return Handed::Queued;
    }

    // Names held now.
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return slots_.size();
    }

    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    // Idempotent; not from a job.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        std::call_once(joined_, [this] {
            for (auto& t : threads_) t.join();
        });
    }

private:
    struct Slot {
        Work work;
        bool running = false;
        bool again = false;  // handed again while done: done once more
    };

    bool merge_locked(const std::string& key, Work work) {
        auto it = slots_.find(key);
        if (it == slots_.end()) return false;
        it->second.work = std::move(work);
        if (it->second.running) it->second.again = true;
        return true;
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stopping() || !waiting_.empty(); });
            if (stopping()) return;
            std::string key = std::move(waiting_.front());
            waiting_.pop_front();
            Slot& slot = slots_.at(key);
            slot.running = true;
            slot.again = false;
            Work work = slot.work;
            lk.unlock();

            After after = job_(key, work);

            lk.lock();
            // Let go only now, after the job: a name handed again after this
            // is done after it, never beside it.
            auto it = slots_.find(key);
            if (it->second.again && !stopping()) {
                it->second.running = false;
                it->second.again = false;
                waiting_.push_back(std::move(key));
                cv_.notify_one();
            } else {
                slots_.erase(it);
            }
            if (after) {
                lk.unlock();
                after();
                lk.lock();
            }
        }
    }

    const std::size_t keys_;
    const Job job_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Slot> slots_;
    std::deque<std::string> waiting_;
    std::once_flag joined_;
    std::vector<std::thread> threads_;
};

}  // namespace korvel::util
