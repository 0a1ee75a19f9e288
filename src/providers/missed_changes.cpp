#include "providers/missed_changes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace korvel::providers::missed_changes {
namespace {

// A flood overflows again and again while it lasts: the pass waits until it
// calms down (no loss for a moment, or at most a few seconds), so that one
// pass finds what it left, rather than many passes part of it each.
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kLongestDelay = std::chrono::seconds(5);

struct Requests {
    std::mutex mu;
    std::condition_variable cv;
    // One entry per provider: bounded by the providers there are.
    std::map<std::string, std::string> asked;
    std::chrono::steady_clock::time_point last;  // of the latest report
};

Requests& requests() {
    static Requests r;
    return r;
}

// The words inside the service's Generic("...").
std::string cause_of(const fs_notify::ServiceError& e) {
    const std::string& m = e.message;
    const std::string head = "Generic(\"";
    if (m.starts_with(head) && m.ends_with("\")")) return m.substr(head.size(), m.size() - head.size() - 2);
    return m;
}

}  // namespace

bool report(const std::string& provider, const fs_notify::ServiceError& e) {
    if (!fs_notify::lost_changes(e)) return false;
    auto& r = requests();
    {
        std::lock_guard lk(r.mu);
        std::string cause = cause_of(e);
        r.asked[provider] = cause.empty() ? "changes lost" : std::move(cause);
        r.last = std::chrono::steady_clock::now();
    }
    r.cv.notify_all();
    return true;
}

void watcher_started(const std::string& provider) {
    auto& r = requests();
    {
        std::lock_guard lk(r.mu);
        // A loss asked for already says more; nothing to settle meanwhile.
        r.asked.try_emplace(provider);
    }
    r.cv.notify_all();
}

namespace {
// A loss asked for already says more, and its pass covers this one.
void ask(const std::string& provider, const char* cause) {
    auto& r = requests();
    {
        std::lock_guard lk(r.mu);
        auto [it, fresh] = r.asked.try_emplace(provider, cause);
        if (!fresh && it->second.empty()) it->second = cause;
    }
    r.cv.notify_all();
}
}  // namespace

void cache_lost(const std::string& provider) { ask(provider, kCacheLost); }

void moved_out(const std::string& provider) { ask(provider, kMovedOut); }

void imported(const std::string& provider) { ask(provider, kImported); }

void forget_starts() {
    auto& r = requests();
    std::lock_guard lk(r.mu);
    std::erase_if(r.asked, [](const auto& a) { return a.second.empty(); });
}

std::vector<Request> wait(const std::atomic<bool>& stop) {
    auto& r = requests();
    std::unique_lock lk(r.mu);
    r.cv.wait(lk, [&] { return stop.load() || !r.asked.empty(); });
    const auto latest = std::chrono::steady_clock::now() + kLongestDelay;
    for (;;) {
        const auto until = std::min(r.last + kSettle, latest);
        if (stop.load() || std::chrono::steady_clock::now() >= until) break;
        r.cv.wait_until(lk, until);
    }
    std::vector<Request> out;
    if (stop.load()) return out;
    for (auto& [provider, cause] : r.asked) out.push_back({provider, std::move(cause)});
    r.asked.clear();
    return out;
}

void wake() {
    auto& r = requests();
    { std::lock_guard lk(r.mu); }
    r.cv.notify_all();
}

}  // namespace korvel::providers::missed_changes
