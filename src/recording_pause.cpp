#include "recording_pause.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "logging.hpp"

namespace korvel {

namespace {
constexpr const char* kTarget = "korvel_desktop::recording";
}  // namespace

ojson to_json(const RecordingStatus& s) {
    ojson o = ojson::object();
    o["paused"] = s.paused;
    o["message"] = s.paused ? ojson(s.message) : ojson(nullptr);
    return o;
}

bool is_write_failure(const Error& e) { return e.code == ErrorCode::NoSpace || e.code == ErrorCode::Io; }

std::string paused_text(const Error& e) {
    if (e.code == ErrorCode::NoSpace) return "Recording paused: the disk is full";
    return "Recording paused: " + e.message;
}

void RecordingPause::failed(const Error& e) {
    if (!is_write_failure(e)) return;
    RecordingStatus now{true, paused_text(e)};
    // Held while the listener is told: changes reach it in their order.
    std::lock_guard order(listener_mu_);
    {
        std::lock_guard lk(mu_);
        if (status_ == now) return;
        status_ = now;
        paused_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    logging::app_log(logging::Level::Warn, kTarget, now.message, {{"error", e.message}});
    changed(now);
}

void RecordingPause::succeeded() {
    // Every recorded chunk comes here: no lock while nothing is paused.
    if (!paused_.load(std::memory_order_acquire)) return;
    std::lock_guard order(listener_mu_);
    {
        std::lock_guard lk(mu_);
        if (!status_.paused) return;
        status_ = {};
        paused_.store(false, std::memory_order_release);
        resumed_ = true;
    }
    cv_.notify_all();
    logging::app_log(logging::Level::Info, kTarget, "Recording resumed: writes work again");
    changed({});
}

void RecordingPause::cache_failed(ErrorCode code, const std::string& message) {
    bool full = code == ErrorCode::NoSpace;
    for (int e : {ENOSPC, EDQUOT}) full = full || message.find(std::strerror(e)) != std::string::npos;
    if (full) failed(err(ErrorCode::NoSpace, message));
}

RecordingStatus RecordingPause::status() const {
    std::lock_guard lk(mu_);
    return status_;
}

void RecordingPause::set_listener(Listener l) {
    std::lock_guard lk(listener_mu_);
    listener_ = std::move(l);
}

void RecordingPause::changed(const RecordingStatus& now) {
    if (listener_) listener_(now);
}

RecordingPause::Pass RecordingPause::wait_for_pass(std::chrono::milliseconds retry, const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
        if (stop.load()) return Pass::Stopped;
        if (resumed_) {
            resumed_ = false;
            return Pass::Resumed;
        }
        if (!status_.paused) {
            until.reset();
            cv_.wait(lk);
            continue;
        }
        if (!until) until = std::chrono::steady_clock::now() + retry;
        if (cv_.wait_until(lk, *until) == std::cv_status::timeout && status_.paused && !resumed_ && !stop.load())
            return Pass::Retry;
    }
}

void RecordingPause::wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
}

RecordingPause& recording_pause() {
    // Never destroyed: threads still writing at exit may report to it.
    static auto* pause = new RecordingPause();
    return *pause;
}

}  // namespace korvel
