#pragma once
// The task runtime: a bounded pool of worker threads with a bounded queue.
// Workers start on demand up to the limit, so a few long tasks (a sign-in,
// a scan) never hold up the others until the limit is reached; past it,
// tasks wait in the queue, and past the queue's bound they are refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "error.hpp"

namespace korvel {

class Runtime {
public:
    struct Limits {
        // Command tasks mostly wait on the database, which serialises them
        // anyway; more threads than this only cost memory.
        std::size_t max_workers = 32;
        // Requests beyond this many waiting are refused rather than queued
        // without bound.
        std::size_t max_queued = 4096;
    };

    Runtime() : Runtime(Limits{}) {}
    explicit Runtime(Limits limits);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Runs what is queued, then joins every worker.
    ~Runtime();

    // Queues the task. Fails (ErrorCode::Limit) when the queue is full, and
    // (ErrorCode::Unavailable) when shut down or when no worker thread can be
    // started at all; the task is not run then.
    Status spawn(std::function<void()> task);

    // Refuses new tasks, lets the queued and running ones finish, joins the
    // workers. Idempotent.
    void shutdown();

    std::size_t worker_count() const;

private:
    void worker();

    const Limits limits_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::mutex join_mu_;
};

// Keeps freed memory in the process up to a few MiB instead of handing it
// back to the kernel after every large buffer. Returning it costs a TLB
// shootdown across all cores, which on virtual machines made reading a
// history of session files several times slower. Call once, first in main.
void tune_allocator();

// While one is alive, the heap's top is kept up to a scan's working set
// (8 MiB) instead of the host's 1 MiB: a history scan frees and takes
// that much again and again within a pass, and giving it back each time
// costs the page faults of taking it again. When the last one ends the
// host's setting holds again. Does nothing unless tune_allocator ran.
class ScanAllocation {
public:
    ScanAllocation();
    ~ScanAllocation();
    ScanAllocation(const ScanAllocation&) = delete;
    ScanAllocation& operator=(const ScanAllocation&) = delete;

private:
    bool held_ = false;
};

// For both hosts, first in main: a reader of standard output or error that
// goes away makes writes fail (EPIPE) instead of killing the process
// (SIGPIPE is ignored), and a standard stream closed at start is opened on
// /dev/null, so that no file opened later takes its number.
void guard_standard_streams();

}  // namespace korvel
