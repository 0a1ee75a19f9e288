#pragma once
// The upload queue: sessions waiting for an upload, the uploads in flight,
// the hashes of content already uploaded, the account configuration the
// uploads use, and the processor that moves items through. The database
// is the record of what is synced; this holds only the work taken on, so a
// restart loses nothing: the next poll finds the unsynced rows again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/store.hpp"
#include "emitter.hpp"
#include "json/json_util.hpp"
#include "net/http_client.hpp"
#include "settings.hpp"
#include "util/clock.hpp"
#include <functional>

namespace korvel::upload_queue {

// Wall-clock times: what the user is shown. Waits run on the steady clock,
// which a clock set back or forward does not move.
using TimePoint = std::chrono::system_clock::time_point;
using SteadyPoint = std::chrono::steady_clock::time_point;

struct UploadItem {
    std::string id, provider, project_name, file_path, file_name;
    TimePoint queued_at{};
    // The attempts made so far.
    std::uint32_t retry_count = 0;
    // When the next try comes, as shown; `due` decides it. Not shown.
    std::optional<TimePoint> next_retry_at;
    std::optional<SteadyPoint> due;
    std::optional<std::string> last_error, file_hash;
    std::uint64_t file_size = 0;
    std::optional<std::string> session_id, content, cwd;
    // When the session started (ms since the epoch), so the page can name it.
    std::optional<std::int64_t> session_start_time;
    // The path history admission validated (symbolic links resolved); the
    // upload reads this one, never the scanned path again. Not shown.
    std::optional<std::filesystem::path> resolved_path;
    // The attempts its last failure's kind allows (0: not tried yet).
    std::uint32_t max_attempts = 0;
};
// The fifteen keys in order, then "max_attempts"; times in UTC ending in "Z".
ojson to_json(const UploadItem& item);

// How the server answered the latest attempt: Unknown before any, Ok when
// it took an upload, Errors for a 5xx or 429, Unreachable when no answer
// came (refused, reset, timed out), Refused for any other failure.
enum class ServerState { Unknown, Ok, Errors, Unreachable, Refused };

struct UploadStatus {
    std::uint64_t pending = 0, processing = 0, failed = 0;
    // Sessions waiting for a retry (in the list with a next try, or failed
    // for a cause that passes and waiting for the server to answer again).
    std::uint64_t retrying = 0;
    ServerState server = ServerState::Unknown;
    std::optional<std::string> last_error;
    // The soonest next try of a waiting session.
    std::optional<TimePoint> next_retry_at;
};
ojson to_json(const UploadStatus& s);

// A page of each list, with how many there are in all.
struct QueueItems {
    std::vector<UploadItem> pending, failed;
    std::uint64_t pending_total = 0, failed_total = 0;
};
ojson to_json(const QueueItems& q);

// Timing and bounds of the processor. Tests and the soak shrink the waits;
// the timed decisions (poll interval, retry times) go through the Clock's
// steady side.
struct UploadOptions {
    std::chrono::milliseconds cycle_pause{500};
    // A poll runs once this much time has passed since the last.
    std::chrono::milliseconds poll_interval{10'000};
    // The back-off after attempt n is unit * 2^(n+1): 4 s, then 8 s.
    std::chrono::milliseconds retry_unit{1'000};
    std::size_t max_in_flight = 3;
    std::uint32_t max_attempts = 3;
    // A server that is busy or down (429, 5xx, a broken connection) is given
    // longer, so a short hiccup does not spend every try: after attempt n
    // the wait is unit * 2^(n-1), 15 s, 30 s, 1 min, 2 min.
    std::chrono::milliseconds transient_retry_unit{15'000};
    std::uint32_t max_transient_attempts = 5;
    // While sessions that failed for such a cause wait, one of them is tried
    // again this long after the latest attempt; once one goes through, the
    // rest follow.
    std::chrono::milliseconds revive_interval{120'000};
    // Bounds the in-memory list; the database keeps the rest for later polls.
    std::size_t max_pending = 20'000;
    // Per request. Without a bound one stalled server would hold a permit
    // for ever.
    std::chrono::milliseconds request_timeout{120'000};
    std::chrono::milliseconds connect_timeout{15'000};
    std::size_t max_response_bytes = 1u << 20;
    std::size_t hash_limit = 10'000, hash_keep = 100;
};

class UploadQueue {
public:
    // Status counts and uploads use `store`; without one they stay zero and
    // nothing is uploaded. Null `http` means libcurl; a null `clock` the
    // system's (tests pass a manual one to move time).
    explicit UploadQueue(std::shared_ptr<database::Store> store = nullptr,
                         std::shared_ptr<net::HttpClient> http = nullptr, std::shared_ptr<const Clock> clock = nullptr,
                         UploadOptions options = {});
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;
    ~UploadQueue();

    // Starts the processor once; later calls do nothing.
    Status start_processing();
    // Ends the processor: no new attempt starts, the transfers in flight
    // are aborted within a fraction of a second and their sessions left as
    // they were (unsynced, no attempt counted), so the next start uploads
    // them again; every thread is joined. Idempotent.
    void stop();

    void set_config(KorvelConfig config);
    std::optional<KorvelConfig> config() const;
    void set_app_handle(AppHandle handle);
    bool is_running() const;
    std::uint64_t processing_count() const;
    // Forgets which session contents were uploaded, so they may go again.
    void clear_uploaded_hashes();
    std::size_t uploaded_hash_count() const;
    bool has_uploaded_hash(const std::string& hash) const;
    void record_uploaded_hash(const std::string& hash);
    const std::shared_ptr<database::Store>& store() const { return store_; }
    const UploadOptions& options() const { return options_; }
    // The time by the queue's clock (the application's in the app).
    TimePoint now() const { return clock_->now(); }
    SteadyPoint steady_now() const { return clock_->steady_now(); }

    // What this run knows of a session's tries (attempts, last error, next
    // try, the attempts allowed), laid over an item read from the store.
    void describe(UploadItem& item) const;
    // The server's state and the waiting sessions, laid over the counts.
    void describe(UploadStatus& status) const;
    // Makes the sessions whose upload failed for a cause that may pass
    // (all but a refusal for good) unsynced again, so they are tried anew;
    // run at the start. Answers how many.
    Result<std::size_t> retry_passing_failures();
    // The same, done by the processor once the store is open (at the start
    // it may be held or read-only for a while).
    void retry_passing_failures_once_open() { start_retry_ = true; }
    // The user took the failed sessions out of the queue: none waits now.
    void forget_failed();

    // Appends at the back unless an item of the same session id is waiting
    // or in flight, or the list is full; false when not added.
    bool enqueue(UploadItem item);
    std::vector<UploadItem> pending_items() const;
    // The first due retry, else the first item never tried; removed from
    // the list and marked in flight.
    std::optional<UploadItem> get_next_item();
    // Reads the unsynced sessions and queues those not queued yet.
    void poll_database();

private:
    void loop(SteadyPoint last_poll);
    void worker();
    void run_upload(UploadItem item);
    void on_success(const UploadItem& item, const std::optional<std::string>& fingerprint,
                    const std::optional<std::string>& uploaded_hash);
    // `content_on_server`: the server holds this content; what failed is an
    // update without it.
    void on_failure(UploadItem item, const Error& error, const std::optional<std::string>& fingerprint,
                    bool content_on_server);
    // Changed: the session changed during the attempt and was left unsynced.
    // The caller logs the failure, then tells the page (Failed only).
    enum class Marked { Failed, Changed, NotStored };
    Marked mark_failed(const UploadItem& item, const std::string& reason, const std::optional<std::string>& fingerprint);
    // Ends an item's time in flight (it was uploaded or failed for good).
    void finish(const UploadItem& item);
    void emit(const std::string& event, const std::string& session_id);
    bool has_valid_auth() const;
    bool wait_for(std::chrono::milliseconds d);
    // After an upload went through: the server answers again, so the
    // sessions that failed for a passing cause go again.
    void revive_waiting();
    // One session that failed for a passing cause, tried again once the
    // server was left alone for revive_interval.
    void probe_waiting();
    void note_server(ServerState state, const std::optional<std::string>& error);
    // An update without content gave up: the session keeps its content's
    // state (synced), and a passing cause sends the update again later.
    void keep_content_state(UploadItem item, const std::string& error, const std::optional<std::string>& fingerprint,
                            bool goes_again);

    std::shared_ptr<database::Store> store_;
    std::shared_ptr<net::HttpClient> http_;
    std::shared_ptr<const Clock> clock_;
    const UploadOptions options_;

    // What this run knows of each session's tries, by session id; a session
    // uploaded is forgotten. Bounded by max_pending.
    struct Tries {
        std::uint32_t made = 0, allowed = 0;
        std::string last_error;
        std::optional<SteadyPoint> due;
        // Failed for good for a cause that passes: waits for the server.
        bool waiting_for_server = false;
        // Its content is on the server; what failed is an update without it.
        bool content_on_server = false;
    };
    mutable std::mutex tries_mu_;
    std::unordered_map<std::string, Tries> tries_;
    ServerState server_ = ServerState::Unknown;
    std::optional<std::string> server_error_;
    SteadyPoint last_attempt_{};
    // Items of sessions whose content reached the server while an update
    // without it failed for a passing cause: sent again with the rest.
    std::deque<UploadItem> updates_waiting_;
    // Set when revived sessions wait in the store: the loop polls at once.
    std::atomic<bool> poll_soon_{false};
    std::atomic<bool> start_retry_{false};

    mutable std::mutex running_mu_;
    bool is_running_ = false;
    mutable std::mutex config_mu_;
    std::optional<KorvelConfig> config_;
    mutable std::mutex app_mu_;
    AppHandle app_;
    mutable std::mutex processing_mu_;
    std::uint64_t processing_ = 0;

    mutable std::mutex hashes_mu_;
    std::list<std::string> hash_order_;
    std::unordered_map<std::string, std::list<std::string>::iterator> hashes_;

    // The pending list, the session ids in flight, and the hand-off to the
    // upload workers share one lock: an id moves between them atomically, so
    // one session is never queued twice.
    mutable std::mutex pending_mu_;
    std::condition_variable work_cv_;
    std::deque<UploadItem> pending_;
    std::unordered_set<std::string> in_flight_ids_;
    std::deque<UploadItem> ready_;
    std::size_t busy_ = 0;  // handed to a worker and not finished
    // Sessions finished while a poll read the database: its rows for them
    // may predate the outcome, so that poll skips them.
    std::unordered_set<std::string> finished_during_poll_;

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    // Set first by stop(); the transfers in flight poll it.
    std::atomic<bool> aborting_{false};
    std::thread loop_thread_;
    std::vector<std::thread> workers_;
};

}  // namespace korvel::upload_queue
