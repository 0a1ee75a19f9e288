#include "runtime.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <mutex>
#include <system_error>

namespace korvel {

Runtime::Runtime(Limits limits) : limits_(limits) {}

Runtime::~Runtime() { shutdown(); }

Status Runtime::spawn(std::function<void()> task) {
    std::unique_lock lk(mu_);
    if (stopping_) return err(ErrorCode::Unavailable, "The task runtime is shutting down");
    if (queue_.size() >= limits_.max_queued)
        return err(ErrorCode::Limit, "Too many tasks waiting (" + std::to_string(queue_.size()) + ")");
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_.size() >= limits_.max_workers) {
        cv_.notify_one();
        return {};
    }
    try {
        threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error& e) {
        // Out of threads: the running workers will get to it; with none the
        // task would wait forever.
        if (threads_.empty()) {
            queue_.pop_back();
            return err(ErrorCode::Unavailable, std::string("Cannot start a worker thread: ") + e.what());
        }
    }
    return {};
}

void Runtime::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (queue_.empty()) return;  // stopping and nothing left
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            task();
        } catch (...) {
            // A task must not end its worker; command bodies report their own errors.
        }
        task = nullptr;
        lk.lock();
    }
}

void Runtime::shutdown() {
    std::lock_guard join_lk(join_mu_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();  // shut down from one of our own tasks
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

namespace {

constexpr int kTrimThreshold = 1 << 20;
constexpr int kScanTrimThreshold = 8 << 20;

std::mutex g_allocation_mu;
bool g_tuned = false;  // the host set the thresholds itself
int g_scans = 0;       // ScanAllocations alive

}  // namespace

void tune_allocator() {
    // Fixed values also switch off glibc's own adjustment, so both are set.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Each arena keeps up to the trim threshold of freed memory at its top,
    // which no malloc_trim gives back for a thread's arena: at 8 MiB the
    // window's arenas climbed to that over a day. A history scan raises it
    // while it runs (ScanAllocation).
    std::lock_guard lk(g_allocation_mu);
    mallopt(M_TRIM_THRESHOLD, g_scans > 0 ? kScanTrimThreshold : kTrimThreshold);
    g_tuned = true;
    // Glibc gives every busy thread an arena of its own (up to 8 a core):
    // over a day the threads' peaks added up. Our threads mostly wait on
    // files and the store, so a few arenas are shared without contention.
    mallopt(M_ARENA_MAX, 4);
}

ScanAllocation::ScanAllocation() {
    std::lock_guard lk(g_allocation_mu);
    if (!g_tuned) return;
    held_ = true;
    if (g_scans++ == 0) mallopt(M_TRIM_THRESHOLD, kScanTrimThreshold);
}

ScanAllocation::~ScanAllocation() {
    std::lock_guard lk(g_allocation_mu);
    if (held_ && --g_scans == 0) mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void guard_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one.
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) ::close(n);
    }
}

}  // namespace korvel
