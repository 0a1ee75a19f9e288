#include "runtime.hpp"

#include <chrono>
#include <thread>

namespace korvel {

Runtime& Runtime::global() {
    // Never destroyed: detached long-running tasks may outlive main().
    static Runtime* rt = new Runtime();
    return *rt;
}

void Runtime::spawn(std::function<void()> task) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    ++workers_;
    lk.unlock();
    std::thread([this] { worker(); }).detach();
}

void Runtime::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        if (queue_.empty()) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
    }
    if (--workers_ == 0) all_gone_.notify_all();
}

Runtime::~Runtime() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    all_gone_.wait(lk, [this] { return workers_ == 0; });
}

}  // namespace korvel
