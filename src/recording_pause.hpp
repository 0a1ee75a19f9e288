#pragma once
// Whether recording can write. A write of the store that fails because the
// disk is full, by an I/O error or because another program holds the
// database, and a write of the transcript cache that fails for want of
// space, pause recording: said once (a WARN line, the window's
// "recording-status"), with what failed and the folder concerned. Each
// cause ends by itself: the store's at the first store write that works
// again (or, when the pass finds nothing left to write, a probe write that
// works), the cache's after a catch-up pass in which no cache write failed;
// a store write that works never ends the cache's, so the status does not
// flip while only one of them fails. What failed meanwhile is recorded by
// catch-up passes (the start-up one, run again): at growing intervals while
// the pause lasts, and once more as soon as it ends, so nothing waits for a
// restart or a further change of its file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel {

// Why recording is paused, as the window is told.
inline constexpr const char* kReasonDiskFull = "disk-full";
inline constexpr const char* kReasonDatabaseBusy = "database-busy";
inline constexpr const char* kReasonWriteError = "write-error";

struct RecordingStatus {
    bool paused = false;
    std::string message;  // "Recording paused: ..." while paused
    std::string reason;   // one of the kReason texts while paused
    std::string folder;   // the full folder, or the held database's; may be empty
    bool operator==(const RecordingStatus&) const = default;
};
// {"paused": bool, "message": text or null, "reason": text or null,
//  "folder": text or null}
ojson to_json(const RecordingStatus& s);

// A write that failed by the disk: full (SQLITE_FULL, ENOSPC, EDQUOT), an
// I/O error (SQLITE_IOERR, EIO, a read-only or damaged file), or another
// program holding the database past the wait (SQLITE_BUSY, SQLITE_LOCKED).
bool is_write_failure(const Error& e);
// "Recording paused: the disk is full", "Recording paused: the database is
// in use by another program", or the error's own words.
std::string paused_text(const Error& e);

class RecordingPause {
public:
    using Listener = std::function<void(const RecordingStatus&)>;

    // A store write failed; `folder` is the database's. Writes that fail
    // otherwise (a constraint, bad input) are ignored here.
    void failed(const Error& e, const std::filesystem::path& folder = {});
    // A store write went through.
    void succeeded();
    // Whether the store's writes are what is paused.
    bool store_paused() const;
    // A session's transcript could not be converted into the cache, for
    // the reason `message`: a full disk pauses recording. (The converters'
    // errors keep the system's words, not always its code.)
    void cache_failed(ErrorCode code, const std::string& message);
    // How many cache writes failed so far: taken before a catch-up pass and
    // handed to pass_done after it, which ends the cache's pause when none
    // failed meanwhile.
    std::uint64_t cache_failures() const;
    void pass_done(std::uint64_t cache_failures_before);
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
    // Sets one cause (null: clears it) and tells what changed. With
    // listener_mu_ held.
    void set_cause(std::optional<RecordingStatus>& cause, std::optional<RecordingStatus> now,
                   const std::string& error);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<RecordingStatus> store_, cache_;  // guarded by mu_
    RecordingStatus status_;                         // shown: the store's, else the cache's
    bool resumed_ = false;  // a pause ended since the last pass
    std::atomic<bool> paused_{false};
    std::atomic<std::uint64_t> cache_failures_{0};
    std::mutex listener_mu_;
    Listener listener_;
};

// The one of this process: the store's recording and the cache's writers
// report to it, the hosts show it.
RecordingPause& recording_pause();

}  // namespace korvel
