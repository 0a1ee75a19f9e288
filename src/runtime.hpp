#pragma once
// The task runtime: a cached pool of worker threads. Idle workers are reused
// and retire after a quiet spell, so a task that waits long (a sign-in, a
// scan) never holds up the others.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvel {

class Runtime {
public:
    static Runtime& global();

    void spawn(std::function<void()> task);

    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

private:
    void worker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
    bool stopping_ = false;
};

}  // namespace korvel
