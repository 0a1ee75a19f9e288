/*
 * Keeps one paused-or-running state for recording, fed by two separate causes: failed store writes
 * and a full disk met by the transcript cache. Reports come in through failed(), succeeded(),
 * cache_failed() and pass_done(), which take listener_mu_ and hand the change to set_cause(); that
 * works out the shown status under mu_, wakes waiters, logs and tells the listener. A worker
 * sleeps in wait_for_pass() until recording resumes, a retry is due or it is stopped. Where both
 * locks are needed, listener_mu_ is taken before mu_.
 */
#include "recording_pause.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "logging.hpp"
#include "util/paths.hpp"

namespace korvel {

namespace {
constexpr const char* kTarget = "korvel_desktop::recording";

ojson text_or_null(bool shown, const std::string& s) { return shown && !s.empty() ? ojson(s) : ojson(nullptr); }
}  // namespace

ojson to_json(const RecordingStatus& s) {
    ojson o = ojson::object();
    o["paused"] = s.paused;
    o["message"] = s.paused ? ojson(s.message) : ojson(nullptr);
    o["reason"] = text_or_null(s.paused, s.reason);
    o["folder"] = text_or_null(s.paused, s.folder);
    return o;
}

// Other codes, such as InvalidInput, neither start a pause nor end one.
bool is_write_failure(const Error& e) {
    return e.code == ErrorCode::NoSpace || e.code == ErrorCode::Io || e.code == ErrorCode::Busy;
}

std::string paused_text(const Error& e) {
    if (e.code == ErrorCode::NoSpace) return "Recording paused: the disk is full";
    if (e.code == ErrorCode::Busy) return "Recording paused: the database is in use by another program";
    return "Recording paused: " + e.message;
}

// Callers hold listener_mu_. `error` goes to the log only, not into the status.
void RecordingPause::set_cause(std::optional<RecordingStatus>& cause, std::optional<RecordingStatus> now,
                               const std::string& error) {
    RecordingStatus shown;
    {
        std::lock_guard lk(mu_);
        if (cause == now) return;
        cause = std::move(now);
        // The store's cause hides the cache's. With both set, clearing the store's shows the
        // cache's next: still paused, so `ended` stays false and no waiter is told of a resume.
        shown = store_ ? *store_ : cache_ ? *cache_ : RecordingStatus{};
        if (shown == status_) return;
        const bool ended = status_.paused && !shown.paused;
        status_ = shown;
        paused_.store(shown.paused, std::memory_order_release);
        if (ended) resumed_ = true;
    }
    cv_.notify_all();
    if (shown.paused)
        logging::app_log(logging::Level::Warn, kTarget, shown.message,
                         {{"error", error}, {"reason", shown.reason}, {"folder", shown.folder}});
    else
        logging::app_log(logging::Level::Info, kTarget, "Recording resumed: writes work again");
    // Runs on the reporting thread after mu_ is released, so the listener can call status().
    if (listener_) listener_(shown);
}

void RecordingPause::failed(const Error& e, const std::filesystem::path& folder) {
    if (!is_write_failure(e)) return;
    const char* reason = e.code == ErrorCode::NoSpace ? kReasonDiskFull
                         : e.code == ErrorCode::Busy  ? kReasonDatabaseBusy
                                                      : kReasonWriteError;
    RecordingStatus now{true, paused_text(e), reason, folder.empty() ? std::string() : path_text(folder)};
    // Held while the listener is told: changes reach it in their order.
    std::lock_guard order(listener_mu_);
    set_cause(store_, std::move(now), e.message);
}

void RecordingPause::succeeded() {
    // Every recorded chunk comes here: no lock while nothing is paused.
    if (!paused_.load(std::memory_order_acquire)) return;
    // The pause may be the cache's alone; store_ is then already empty and set_cause() returns
    // without a change.
    std::lock_guard order(listener_mu_);
    set_cause(store_, std::nullopt, {});
}

bool RecordingPause::store_paused() const {
    std::lock_guard lk(mu_);
    return store_.has_value();
}

void RecordingPause::cache_failed(ErrorCode code, const std::string& message) {
    bool full = code == ErrorCode::NoSpace;
    // The text is searched too, so a failure with code Io whose message holds "No space left on
    // device" still counts as full.
    for (int e : {ENOSPC, EDQUOT}) full = full || message.find(std::strerror(e)) != std::string::npos;
    if (!full) return;
    cache_failures_.fetch_add(1, std::memory_order_acq_rel);
    std::string folder;
    if (auto dir = Paths::current().korvel_dir()) folder = path_text(*dir);
    std::lock_guard order(listener_mu_);
    set_cause(cache_, RecordingStatus{true, "Recording paused: the disk is full", kReasonDiskFull, folder}, message);
}

std::uint64_t RecordingPause::cache_failures() const { return cache_failures_.load(std::memory_order_acquire); }

// `before` is cache_failures() as read before the pass: if it was 3 and is now 4, a write failed
// meanwhile and the cache's cause stays.
void RecordingPause::pass_done(std::uint64_t before) {
    if (cache_failures() != before) return;
    std::lock_guard order(listener_mu_);
    set_cause(cache_, std::nullopt, {});
}

RecordingStatus RecordingPause::status() const {
    std::lock_guard lk(mu_);
    return status_;
}

// Does not report the current status to the new listener.
void RecordingPause::set_listener(Listener l) {
    std::lock_guard lk(listener_mu_);
    listener_ = std::move(l);
}

RecordingPause::Pass RecordingPause::wait_for_pass(std::chrono::milliseconds retry, const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
        if (stop.load()) return Pass::Stopped;
        if (resumed_) {
            // Taken by one waiter: each resume flag gives a single Resumed, even if a new pause
            // has begun since.
            resumed_ = false;
            return Pass::Resumed;
        }
        if (!status_.paused) {
            until.reset();
            cv_.wait(lk);
            continue;
        }
        // Set once per pause, so wakes in between do not push the retry back.
        if (!until) until = std::chrono::steady_clock::now() + retry;
        if (cv_.wait_until(lk, *until) == std::cv_status::timeout && status_.paused && !resumed_ && !stop.load())
            return Pass::Retry;
    }
}

// Set `stop` before calling this. Passing through mu_ means a waiter that read `stop` as false is
// already waiting when the notify comes, so it cannot miss it.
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
