#pragma once
// Whether recording can write. A write of the store or of the transcript
// cache that fails because the disk is full or by an I/O error pauses
// recording: said once (a WARN line, the window's "recording-status"),
// in the error's own words. The first write that works again ends the
// pause by itself. What failed meanwhile is recorded by catch-up passes
// (the start-up one, run again): at growing intervals while the pause
// lasts, and once more as soon as it ends, so nothing waits for a restart
// or a further change of its file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel {

struct RecordingStatus {
    bool paused = false;
    std::string message;  // "Recording paused: ..." while paused
    bool operator==(const RecordingStatus&) const = default;
};
// {"paused": bool, "message": text or null}
ojson to_json(const RecordingStatus& s);

// A write that failed by the disk: full (SQLITE_FULL, ENOSPC, EDQUOT) or an
// I/O error (SQLITE_IOERR, EIO, a read-only or damaged file).
bool is_write_failure(const Error& e);
// "Recording paused: the disk is full", or the error's own words.
std::string paused_text(const Error& e);

class RecordingPause {
public:
    using Listener = std::function<void(const RecordingStatus&)>;

    // A write failed. Writes that fail otherwise (a constraint, bad input)
    // are ignored here.
    void failed(const Error& e);
    // A write went through.
    void succeeded();
    // A session's transcript could not be converted into the cache, for
    // the reason `message`: a full disk pauses recording. (The converters'
    // errors keep the system's words, not always its code.)
    void cache_failed(ErrorCode code, const std::string& message);
    RecordingStatus status() const;
    // Told of every change of the status, after it happened.
    void set_listener(Listener l);

    enum class Pass { Retry, Resumed, Stopped };
    // For the catch-up's thread: waits until a pass is due, that is `retry`
    // into a pause (Retry), or at once when a pause ended (Resumed), or
    // until `stop` is set and wake() called (Stopped).
    Pass wait_for_pass(std::chrono::milliseconds retry, const std::atomic<bool>& stop);
    void wake();

private:
    // With listener_mu_ held.
    void changed(const RecordingStatus& now);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    RecordingStatus status_;
    bool resumed_ = false;  // a pause ended since the last pass
    std::atomic<bool> paused_{false};
    std::mutex listener_mu_;
    Listener listener_;
};

// The one of this process: the store's recording and the cache's writers
// report to it, the hosts show it.
RecordingPause& recording_pause();

}  // namespace korvel
