/*
 * Moves session uploads from the local database to the server in the background, with retries. A
 * loop thread polls the database into pending_, picks what may run now and hands it through ready_
 * to worker threads. A worker runs one upload, then the success or failure path settles the
 * database row, the retry records in tries_ and the event for the app. pending_mu_ guards the
 * lists and in-flight ids, tries_mu_ the retry records and server state. Database calls and
 * uploads run outside both locks. start_processing() sets the threads going, and stop() ends them
 * for good.
 */
#include "upload_queue/queue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/queries.hpp"
#include "logging.hpp"
#include "net/curl_http_client.hpp"
#include "net/url_policy.hpp"
#include "upload_queue/queue_manager.hpp"
#include "upload_queue/upload.hpp"
#include "util/timestamp.hpp"

namespace korvel::upload_queue {
namespace {

void qlog(const char* level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

// Splits the time into whole seconds and a nanosecond part that has to lie in 0..999999999.
// Division truncates toward zero, so a time before the epoch needs the borrow below: -1 ns gives
// secs 0 and rem -1, which becomes secs -1 and nanos 999999999.
std::string time_z(TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    database::UtcTime u;
    u.secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        u.secs -= 1;
    }
    u.nanos = static_cast<std::uint32_t>(rem);
    return database::format_rfc3339_z(u);
}

// A template because the unsynced and failed rows are separate types that share these field names.
// Fields not set here, such as due and file_hash, keep their defaults; an unset due is what marks
// the item as fresh for get_next_item().
template <class Row>
UploadItem item_from_row(const Row& r, TimePoint now) {
    UploadItem i;
    i.id = r.id;
    i.provider = r.provider;
    i.project_name = r.project_name;
    i.file_path = r.file_path;
    i.file_name = r.file_name;
    // A negative size becomes 0, since the cast to unsigned would turn -1 into a huge number.
    i.file_size = r.file_size < 0 ? 0 : static_cast<std::uint64_t>(r.file_size);
    i.cwd = r.cwd;
    i.session_id = r.session_id;
    i.session_start_time = r.session_start_time;
    i.queued_at = now;
    return i;
}

}  // namespace

UploadItem item_from_unsynced(const database::UnsyncedSession& r, TimePoint now) { return item_from_row(r, now); }
UploadItem item_from_failed(const database::FailedSession& r, TimePoint now) {
    UploadItem i = item_from_row(r, now);
    i.last_error = r.sync_failed_reason;
    // What the tries of a failure of this kind were, where this run does
    // not know better: a refusal ends at the first.
    const UploadOptions o;
    const auto& e = r.sync_failed_reason;
    // Permanent is tested first and wins over transient. The row holds just the text of the
    // failure, so the code passed is Other and the text alone decides.
    i.retry_count = upload::retry::is_permanent(e)                    ? 1
                    : upload::retry::is_transient(ErrorCode::Other, e) ? o.max_transient_attempts
                                                                        : o.max_attempts;
    // Equal counts show the item as having used up its tries.
    i.max_attempts = i.retry_count;
    return i;
}

ojson to_json(const UploadItem& item) {
    ojson o = ojson::object();
    o["id"] = item.id;
    o["provider"] = item.provider;
    o["project_name"] = item.project_name;
    o["file_path"] = item.file_path;
    o["file_name"] = item.file_name;
    o["queued_at"] = time_z(item.queued_at);
    o["retry_count"] = item.retry_count;
    o["next_retry_at"] = item.next_retry_at ? ojson(time_z(*item.next_retry_at)) : ojson(nullptr);
    o["last_error"] = or_null(item.last_error);
    o["file_hash"] = or_null(item.file_hash);
    o["file_size"] = item.file_size;
    o["session_id"] = or_null(item.session_id);
    o["content"] = or_null(item.content);
    o["cwd"] = or_null(item.cwd);
    // Any number may sit in the column: one no date can hold is none.
    const auto start = item.session_start_time ? database::time_from_millis(*item.session_start_time) : std::nullopt;
    o["session_start_time"] = start ? ojson(database::format_rfc3339_z(*start)) : ojson(nullptr);
    o["max_attempts"] = item.max_attempts;
    return o;
}

namespace {
// There is no default label, so a compiler can warn when a new state is added. Unknown, and a
// value outside the enum, fall through to the last return.
const char* server_state_name(ServerState s) {
    switch (s) {
        case ServerState::Ok: return "ok";
        case ServerState::Errors: return "errors";
        case ServerState::Unreachable: return "unreachable";
        case ServerState::Refused: return "refused";
        case ServerState::Unknown: break;
    }
    return "unknown";
}
}  // namespace

ojson to_json(const UploadStatus& s) {
    ojson o = ojson::object();
    o["pending"] = s.pending;
    o["processing"] = s.processing;
    o["failed"] = s.failed;
    // Stays an empty array: nothing in UploadStatus is read to fill it.
    o["recent_uploads"] = ojson::array();
    o["retrying"] = s.retrying;
    o["server"] = server_state_name(s.server);
    o["last_error"] = or_null(s.last_error);
    o["next_retry_at"] = s.next_retry_at ? ojson(time_z(*s.next_retry_at)) : ojson(nullptr);
    return o;
}

ojson to_json(const QueueItems& q) {
    ojson o = ojson::object();
    o["pending"] = ojson::array();
    for (const auto& i : q.pending) o["pending"].push_back(to_json(i));
    o["failed"] = ojson::array();
    for (const auto& i : q.failed) o["failed"].push_back(to_json(i));
    o["pending_total"] = q.pending_total;
    o["failed_total"] = q.failed_total;
    return o;
}

// Starts no thread. A null http or clock is replaced by the real one, so later code uses both
// without a check, while a null store is kept and has to be tested before use.
UploadQueue::UploadQueue(std::shared_ptr<database::Store> store, std::shared_ptr<net::HttpClient> http,
                         std::shared_ptr<const Clock> clock, UploadOptions options)
    : store_(std::move(store)),
      http_(http ? std::move(http) : std::make_shared<net::CurlHttpClient>()),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      options_(options) {}

// The threads hold a plain pointer to this object, so they must be joined before its members are
// destroyed.
UploadQueue::~UploadQueue() { stop(); }

// A repeated call while is_running_ is set changes nothing and reports success. If a thread cannot
// be created, the workers already started are joined, and stopping_ stays set, so a later call is
// refused.
Status UploadQueue::start_processing() {
    std::lock_guard lk(running_mu_);
    if (is_running_) return {};
    {
        std::lock_guard s(stop_mu_);
        if (stopping_) return err(ErrorCode::Unavailable, "The upload queue has been stopped");
    }
    try {
        // There are as many workers as upload slots, so an item the loop hands over finds a worker
        // that is free or about to be. The loop thread comes last: if a creation throws, there are
        // just workers to wind down.
        for (std::size_t i = 0; i < options_.max_in_flight; ++i) workers_.emplace_back([this] { worker(); });
        // The poll interval counts from here, not from when the thread runs.
        loop_thread_ = std::thread([this, started = steady_now()] { loop(started); });
    } catch (const std::system_error& e) {
        // Wind down whatever did start; the queue then runs without a processor.
        {
            std::lock_guard s(stop_mu_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
        return err(ErrorCode::Unavailable, std::string("Cannot start the upload processor: ") + e.what());
    }
    is_running_ = true;
    return {};
}

// The order matters. aborting_ comes first so that running uploads can see it through their
// callback and end early; stopping_ is set before the wake-ups, because the woken threads test it.
// The loop is joined before the workers, so nothing more enters ready_ while they empty it. A
// second call, as from the destructor, finds nothing left to join.
void UploadQueue::stop() {
    aborting_ = true;
    {
        std::lock_guard s(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    {
        // A worker tests its wait condition while holding pending_mu_. Taking the lock once here
        // means it has either seen stopping_ or is already waiting when the notification comes;
        // without this it could test, miss the signal and sleep on.
        std::lock_guard lk(pending_mu_);  // no worker misses the wake-up
    }
    work_cv_.notify_all();
    if (loop_thread_.joinable()) loop_thread_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

// Returns true when the full time has passed and false as soon as the queue is stopping, so the
// loop's pause does not hold up a stop.
bool UploadQueue::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(stop_mu_);
    return !stop_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void UploadQueue::set_config(KorvelConfig config) {
    std::lock_guard lk(config_mu_);
    config_ = std::move(config);
}

std::optional<KorvelConfig> UploadQueue::config() const {
    std::lock_guard lk(config_mu_);
    return config_;
}

void UploadQueue::set_app_handle(AppHandle handle) {
    std::lock_guard lk(app_mu_);
    app_ = std::move(handle);
}

bool UploadQueue::is_running() const {
    std::lock_guard lk(running_mu_);
    return is_running_;
}

std::uint64_t UploadQueue::processing_count() const {
    std::lock_guard lk(processing_mu_);
    return processing_;
}

void UploadQueue::clear_uploaded_hashes() {
    std::lock_guard lk(hashes_mu_);
    hashes_.clear();
    hash_order_.clear();
}

std::size_t UploadQueue::uploaded_hash_count() const {
    std::lock_guard lk(hashes_mu_);
    return hashes_.size();
}

bool UploadQueue::has_uploaded_hash(const std::string& hash) const {
    std::lock_guard lk(hashes_mu_);
    return hashes_.count(hash) != 0;
}

// Keeps hash_order_ and hashes_ in step: the list gives the age, the map the quick lookup. Pruning
// goes down to hash_keep rather than to the limit, so it does not run again at the next insert.
void UploadQueue::record_uploaded_hash(const std::string& hash) {
    std::lock_guard lk(hashes_mu_);
    if (hashes_.count(hash)) return;  // keeps its place
    hash_order_.push_back(hash);
    hashes_.emplace(hash, std::prev(hash_order_.end()));
    if (hashes_.size() <= options_.hash_limit) return;
    // With a limit of 4 and a keep of 2, the fifth hash gives 5 - 2 = 3, so the three oldest go
    // and two stay. hash_keep must not exceed hash_limit, or this unsigned subtraction could wrap.
    const std::size_t n = hashes_.size() - options_.hash_keep;
    qlog("INFO", "Uploaded hashes cache exceeded limit (" + std::to_string(options_.hash_limit) + "), pruning " +
                     std::to_string(n) + " oldest entries, keeping " + std::to_string(options_.hash_keep));
    for (std::size_t i = 0; i < n; ++i) {
        hashes_.erase(hash_order_.front());
        hash_order_.pop_front();
    }
}

// Refuses an item when the list is full or its session is already waiting or in flight, so one
// session is not uploaded twice at once. Items without a session id have nothing to compare and
// are bound by the size alone.
bool UploadQueue::enqueue(UploadItem item) {
    std::lock_guard lk(pending_mu_);
    if (pending_.size() >= options_.max_pending) return false;
    if (item.session_id) {
        if (in_flight_ids_.count(*item.session_id)) return false;
        for (const auto& p : pending_)
            if (p.session_id == item.session_id) return false;
    }
    pending_.push_back(std::move(item));
    return true;
}

std::vector<UploadItem> UploadQueue::pending_items() const {
    std::lock_guard lk(pending_mu_);
    return {pending_.begin(), pending_.end()};
}

// Takes retries whose time has come before fresh items, both in list order and not by earliest due
// time. A retry whose time lies ahead is passed over by both scans, so it does not block the items
// behind it.
std::optional<UploadItem> UploadQueue::get_next_item() {
    const auto now = steady_now();
    std::lock_guard lk(pending_mu_);
    // Needs pending_mu_ held. The id enters in_flight_ids_ in the same hold that removes the item,
    // so enqueue() and poll_database() find the session in one place or the other. The erase
    // invalidates the iterator, which is why both scans return at once.
    auto take = [&](std::deque<UploadItem>::iterator it) {
        UploadItem item = std::move(*it);
        pending_.erase(it);
        if (item.session_id) in_flight_ids_.insert(*item.session_id);
        return item;
    };
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->due && *it->due <= now) return take(it);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (!it->due) return take(it);
    return std::nullopt;
}

// Reads the rows without holding pending_mu_, so uploads can end while the query runs, then merges
// them under the lock.
void UploadQueue::poll_database() {
    if (!store_) return;
    {
        // Starts a new record of sessions that end from here on. One that ends after the query has
        // read its row is no longer in flight but still looks unsynced in the rows; without this
        // set it would be queued again.
        std::lock_guard lk(pending_mu_);
        finished_during_poll_.clear();
    }
    // Enough rows to fill the list past those it holds or has in flight;
    // the rest wait in the database for a later poll.
    auto rows = database::get_unsynced_sessions(*store_, options_.max_pending + options_.max_in_flight);
    if (!rows) {
        qlog("ERROR", "Database polling failed: Failed to get unsynced sessions: " + rows.error());
        return;
    }
    if (rows->empty()) return;
    qlog("INFO", "📊 Found " + std::to_string(rows->size()) + " unsynced sessions in database");
    const auto now = this->now();
    std::lock_guard lk(pending_mu_);
    std::unordered_set<std::string> waiting;
    for (const auto& p : pending_)
        if (p.session_id) waiting.insert(*p.session_id);
    for (const auto& row : *rows) {
        if (pending_.size() >= options_.max_pending) break;
        if (waiting.count(row.session_id) || in_flight_ids_.count(row.session_id) ||
            finished_during_poll_.count(row.session_id))
            continue;
        // Also keeps out a second row with the same session id later in this result.
        waiting.insert(row.session_id);
        pending_.push_back(item_from_unsynced(row, now));
    }
    finished_during_poll_.clear();
}

// Tests that the three settings are present, not what they hold. Until then the loop neither polls
// nor hands out items, and they stay where they are.
bool UploadQueue::has_valid_auth() const {
    std::lock_guard lk(config_mu_);
    return config_ && config_->apiKey && config_->serverUrl && config_->tenantId;
}

// Runs on its own thread, one pass per cycle_pause, until stopping_ is seen at the top or during
// the pause.
void UploadQueue::loop(SteadyPoint last_poll) {
    qlog("INFO", "📤 Upload processor started");
    for (;;) {
        {
            std::lock_guard s(stop_mu_);
            if (stopping_) break;
        }
        // The exchange stands last so that the flag is used up only once the store is open; until
        // then a later cycle tries again. After that the start-up retry is not repeated, even if
        // it fails.
        if (start_retry_ && store_ && store_->is_open() && start_retry_.exchange(false)) {
            if (auto n = retry_passing_failures(); !n) qlog("WARN", n.error());
        }
        if (has_valid_auth()) {
            const auto now = steady_now();
            // poll_soon_ is set by revive_waiting() to get a poll before the interval is over.
            // When the interval has already passed, the exchange is not reached and the flag stays
            // set for the next cycle.
            if (now - last_poll >= options_.poll_interval || poll_soon_.exchange(false)) {
                last_poll = now;
                // The probe goes first because it clears the failure of a waiting session, which
                // lets the poll right after it pick that session up.
                probe_waiting();
                poll_database();
            }
            // As many items as there are free upload slots.
            for (;;) {
                {
                    // The lock is let go before get_next_item(), which takes it itself. That
                    // leaves no gap that matters: this thread alone raises busy_, so in between
                    // the count can only fall.
                    std::lock_guard lk(pending_mu_);
                    if (busy_ >= options_.max_in_flight) break;
                }
                auto item = get_next_item();
                if (!item) break;
                {
                    std::lock_guard lk(pending_mu_);
                    // Counted at the handover and not when a worker starts, so items still sitting
                    // in ready_ take up a slot too.
                    ++busy_;
                    ready_.push_back(std::move(*item));
                }
                work_cv_.notify_one();
            }
        }
        if (!wait_for(options_.cycle_pause)) break;
    }
    qlog("INFO", "📤 Upload processor stopped");
}

void UploadQueue::worker() {
    for (;;) {
        UploadItem item;
        {
            std::unique_lock lk(pending_mu_);
            // ready_ is tested before stopping_, so a worker leaves only when nothing handed over
            // remains. During a stop such items still pass through run_upload(), which takes them
            // out of flight.
            work_cv_.wait(lk, [this] {
                if (!ready_.empty()) return true;
                std::lock_guard s(stop_mu_);
                return stopping_;
            });
            if (ready_.empty()) return;
            item = std::move(ready_.front());
            ready_.pop_front();
        }
        run_upload(std::move(item));
        // The slot is freed only after run_upload() has settled the item.
        std::lock_guard lk(pending_mu_);
        --busy_;
    }
}

// Carries one attempt from start to settled outcome. The item leaves by one of three ways:
// success, cut off by a stop, or failure, and each ends its time in in_flight_ids_.
void UploadQueue::run_upload(UploadItem item) {
    {
        std::lock_guard lk(processing_mu_);
        ++processing_;
    }
    // A copy, so a set_config() during the upload does not change the settings halfway, and the
    // key redacted below is the one this attempt used.
    const auto config = this->config();
    qlog("INFO", "📤 Uploading " + item.file_name + " to server (attempt " + std::to_string(item.retry_count + 1) + ")");

    {
        std::lock_guard lk(tries_mu_);
        last_attempt_ = steady_now();
    }
    // Starts as an error, so a queue without a store goes down the failure path with this text.
    Result<upload::Uploaded> outcome = err("No database available");
    std::optional<std::string> fingerprint;
    bool content_on_server = false;
    if (store_) {
        // Taken before anything is read for the upload, so any later change
        // shows when the session is marked synced.
        Result<std::optional<std::string>> fp = std::optional<std::string>();
        // Without a session id the result keeps its empty optional: the upload still runs, but
        // with no fingerprint to compare later.
        if (item.session_id) fp = database::get_session_fingerprint(*store_, *item.session_id);
        if (!fp) {
            outcome = err(fp.code(), "Failed to get session data: " + fp.error());
        } else {
            fingerprint = std::move(fp).value();
            upload::UploadContext ctx{*store_, *http_, options_, [this] { return aborting_.load(); },
                                      &content_on_server};
            // An exception leaving a thread function would end the whole program, so it is turned
            // into an ordinary failure here.
            try {
                outcome = upload::process_upload_item(ctx, item, config);
            } catch (const std::exception& e) {
                outcome = err(std::string("Upload failed: ") + e.what());
            }
        }
    }
    // Tested before aborting_, so an upload that got through during a stop is still recorded as
    // done.
    if (outcome) {
        on_success(item, fingerprint, outcome->hash);
    } else if (aborting_) {
        // Cut off by the stop, not refused: no attempt is counted and the
        // session stays unsynced in the database for the next start.
        finish(item);
        qlog("INFO", "⏹ Upload of " + item.file_name + " stopped: the program is closing; it goes again at the next start");
    } else {
        // The failure text is logged and stored; the upload texts have the
        // key taken out already, this covers any other text a server sent.
        Error error{outcome.error(), outcome.code()};
        if (config && config->apiKey) error.message = net::redact_credential(std::move(error.message), *config->apiKey);
        on_failure(std::move(item), error, fingerprint, content_on_server);
    }

    std::lock_guard lk(processing_mu_);
    if (processing_ > 0) --processing_;
}

// Called after the row has been marked. A poll that queries later sees the new state, and one
// whose query came earlier is held back by finished_during_poll_. Both sets change in one hold, so
// a merge cannot fall between them.
void UploadQueue::finish(const UploadItem& item) {
    if (!item.session_id) return;
    std::lock_guard lk(pending_mu_);
    in_flight_ids_.erase(*item.session_id);
    finished_during_poll_.insert(*item.session_id);
}

// Does nothing until an app handle is set. app_mu_ is held during the call, so set_app_handle()
// waits for it and must not be called from within it.
void UploadQueue::emit(const std::string& event, const std::string& session_id) {
    std::lock_guard lk(app_mu_);
    if (app_) (void)app_->emit(event, ojson(session_id));
}

// Settles an upload that went through. store_ is not tested here, because run_upload() cannot
// reach a success without one.
void UploadQueue::on_success(const UploadItem& item, const std::optional<std::string>& fingerprint,
                             const std::optional<std::string>& uploaded_hash) {
    // The hash reported by the upload goes before the one the item carried, which may be older
    // than what was sent.
    if (item.file_hash) record_uploaded_hash(uploaded_hash ? *uploaded_hash : *item.file_hash);
    // Forgotten before the row says synced, so no reader sees it synced and
    // still retrying.
    bool others_wait = false;
    {
        std::lock_guard lk(tries_mu_);
        server_ = ServerState::Ok;
        server_error_.reset();
        if (item.session_id) tries_.erase(*item.session_id);
        others_wait = !updates_waiting_.empty() ||
                      std::any_of(tries_.begin(), tries_.end(), [](const auto& t) { return t.second.waiting_for_server; });
    }
    if (item.session_id) {
        const std::string& sid = *item.session_id;
        // Stays false without a fingerprint, so the session is not called synced when there is
        // nothing to show it is unchanged.
        Result<bool> marked = false;
        if (fingerprint)
            marked = database::mark_session_synced_if_unchanged(*store_, sid, *fingerprint);
        if (!marked) {
            qlog("ERROR", "Failed to mark session " + sid + " as synced: " + marked.error());
        } else if (*marked) {
            emit("session-synced", sid);
        } else {
            qlog("INFO", "↻ Session " + sid + " changed while it was uploading; it stays unsynced and goes again");
        }
    }
    finish(item);
    qlog("INFO", "✓ Upload successful: " + item.file_name + " (size: " + std::to_string(item.file_size) + " bytes)");
    // One success shows that the server answers, so what waited for it may go again. This takes
    // tries_mu_ itself and therefore runs after the hold above has ended.
    if (others_wait) revive_waiting();
}

// Writes the failure to the row and tells three cases apart: Failed when it was stored, Changed
// when the session has moved on from the fingerprint, and NotStored when there is no session or
// store or the write failed. Without a fingerprint the row is marked with no such comparison.
UploadQueue::Marked UploadQueue::mark_failed(const UploadItem& item, const std::string& reason,
                                             const std::optional<std::string>& fingerprint) {
    if (!item.session_id || !store_) return Marked::NotStored;
    const std::string& sid = *item.session_id;
    Result<bool> marked = true;
    if (fingerprint) {
        marked = database::mark_session_sync_failed_if_unchanged(*store_, sid, reason, *fingerprint);
    } else if (auto s = database::mark_session_sync_failed(*store_, sid, reason); !s) {
        marked = std::move(s).take_error();
    }
    if (!marked) {
        qlog("ERROR", "Failed to mark session " + sid + " as sync failed: " + marked.error());
        return Marked::NotStored;
    }
    if (!*marked) {
        qlog("INFO", "↻ Session " + sid + " changed while it was uploading; its new content goes again");
        return Marked::Changed;
    }
    return Marked::Failed;
}

void UploadQueue::note_server(ServerState state, const std::optional<std::string>& error) {
    std::lock_guard lk(tries_mu_);
    server_ = state;
    server_error_ = error;
}

// Sorts the failure, counts it, then either gives up or puts the item back with a delay. Giving up
// has two forms: the session is marked failed, or it stays synced when just the update after its
// content is missing.
void UploadQueue::on_failure(UploadItem item, const Error& failure, const std::optional<std::string>& fingerprint,
                             bool content_on_server) {
    const std::string& error = failure.message;
    item.last_error = error;
    const bool permanent = upload::retry::is_permanent(error);
    const bool transient = !permanent && upload::retry::is_transient(failure.code, error);
    // The server state shown follows the kind of failure. A text without "with status " that is
    // neither transient nor a network error or timeout, such as a missing database, says nothing
    // about the server and leaves the state as it was.
    if (failure.code == ErrorCode::Network || failure.code == ErrorCode::Timeout)
        note_server(ServerState::Unreachable, error);
    else if (transient)
        note_server(ServerState::Errors, error);
    else if (error.find("with status ") != std::string::npos)
        note_server(ServerState::Refused, error);

    // Counted in this cycle (for the back-off) and in all (as shown).
    item.retry_count += 1;
    // A permanent failure is allowed just the tries already made, so it ends here whatever the
    // options say.
    const std::uint32_t allowed =
        permanent ? item.retry_count : transient ? options_.max_transient_attempts : options_.max_attempts;
    std::uint32_t made = item.retry_count;
    bool was_waiting = false;
    if (item.session_id) {
        std::lock_guard lk(tries_mu_);
        // Past the bound, what is only history (failed for good) goes first.
        if (tries_.size() >= options_.max_pending && !tries_.count(*item.session_id))
            for (auto it = tries_.begin(); it != tries_.end() && tries_.size() >= options_.max_pending;)
                it = it->second.due ? std::next(it) : tries_.erase(it);
        Tries& t = tries_[*item.session_id];
        was_waiting = t.waiting_for_server;
        made = ++t.made;
        // made counts over all cycles, retry_count in this one. Say three tries failed, the
        // session was revived and fails once more: made is 4, retry_count 1, and with 3 allowed
        // this gives 4 - 1 + 3 = 6, shown as 4 of 6.
        t.allowed = made - item.retry_count + allowed;
        t.last_error = error;
        t.due.reset();
        t.content_on_server = content_on_server;
    }
    item.max_attempts = made - item.retry_count + allowed;
    // A session revived while the server was failing gets one try each time.
    const bool give_up = permanent || item.retry_count >= allowed || (was_waiting && transient);
    // Marking this session failed would be wrong, as its content has arrived; it takes the path
    // that keeps it synced.
    if (give_up && content_on_server) {
        keep_content_state(std::move(item), error, fingerprint, transient && !permanent);
        return;
    }
    if (give_up) {
        // The row is marked before finish() ends the flight, so a poll does not take the session
        // up again in between.
        const Marked marked = mark_failed(item, error, fingerprint);
        finish(item);
        if (item.session_id) {
            std::lock_guard lk(tries_mu_);
            if (marked == Marked::Changed) {
                // Its new content gets fresh tries.
                tries_.erase(*item.session_id);
            } else {
                // Looks the entry up anew, since tries_mu_ was free during the database call and
                // another worker may have dropped it. A transient failure waits for the server; a
                // permanent one stays without a due time, as history that may be dropped first.
                Tries& t = tries_[*item.session_id];
                t.waiting_for_server = transient;
                if (transient) t.due = steady_now() + options_.revive_interval;
            }
        }
        if (marked != Marked::Changed) {
            if (permanent) {
                qlog("ERROR", "✗ Upload failed (invalid input, will not retry): " + item.file_name + " - Error: " + error);
            } else {
                qlog("ERROR", "✗ Upload failed permanently: " + item.file_name + " (after " + std::to_string(made) +
                                  " attempts)");
                if (transient)
                    qlog("INFO", "↻ " + item.file_name + " goes again once the server answers, or at the next start");
            }
        }
        // Sent only when the failure is stored. Failed also implies a session id, so the
        // dereference holds.
        if (marked == Marked::Failed) emit("session-sync-failed", *item.session_id);
        return;
    }
    // Both delays double with each try. After the first failure the transient one is 1 unit and
    // the other 1 << 2 = 4 units; after the second they are 2 and 8. The shift stays small because
    // retry_count is below the allowed tries at this point.
    const auto delay = transient ? options_.transient_retry_unit * (std::int64_t{1} << (item.retry_count - 1))
                                 : options_.retry_unit * (std::int64_t{1} << (item.retry_count + 1));
    // The steady clock decides when the retry runs, so setting the system clock does not move it;
    // the wall time is for display.
    item.due = steady_now() + delay;
    item.next_retry_at = now() + delay;
    if (item.session_id) {
        std::lock_guard lk(tries_mu_);
        // With a due time the entry counts as a live retry, which the pruning above and
        // forget_failed() both leave in place.
        tries_[*item.session_id].due = item.due;
    }
    // Said before the item is back in the list, where the page can see it.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    if (content_on_server)
        qlog("WARN", "⚠ Update of " + item.file_name + " without its content (the server holds its content) failed, retrying in " +
                         std::to_string(secs) + "s: " + error);
    else
        qlog("WARN", "⚠ Upload failed, retrying " + item.file_name + " in " + std::to_string(secs) + "s: " + error);
    // Back to the list in the same hold that ends its time in flight.
    std::lock_guard lk(pending_mu_);
    // A poll merging its rows finds the session either in flight or in the list, so it adds no
    // second item. The size limit is not tested here: a retry goes back even when the list is
    // full.
    if (item.session_id) in_flight_ids_.erase(*item.session_id);
    pending_.push_back(std::move(item));
}

void UploadQueue::keep_content_state(UploadItem item, const std::string& error,
                                     const std::optional<std::string>& fingerprint, bool goes_again) {
    // The server holds this very content: the session is as synced as its
    // content, and only the update (metrics, rating, path) is missing.
    qlog("ERROR", "✗ Update of " + item.file_name + " without its content failed after " +
                      std::to_string(item.retry_count) + (item.retry_count == 1 ? " attempt: " : " attempts: ") + error +
                      "; the server holds its content, so the session stays synced" +
                      (goes_again ? " and the update goes again once the server answers" : ""));
    // Settled before the row says synced, so no reader sees it synced with
    // its update forgotten.
    {
        std::lock_guard lk(tries_mu_);
        if (item.session_id) tries_.erase(*item.session_id);
        // The waiting updates are bounded too; past max_pending the update is not kept, though the
        // session can still be marked synced.
        if (goes_again && updates_waiting_.size() < options_.max_pending) {
            UploadItem again = item;
            // Cleared so that the update comes back as a fresh item: it gets a full set of tries,
            // and without a due time get_next_item() may take it at once.
            again.retry_count = 0;
            again.due.reset();
            again.next_retry_at.reset();
            again.last_error.reset();
            updates_waiting_.push_back(std::move(again));
        }
    }
    Result<bool> marked = false;
    if (item.session_id && fingerprint && store_)
        marked = database::mark_session_synced_if_unchanged(*store_, *item.session_id, *fingerprint);
    finish(item);
    if (!marked) {
        qlog("ERROR", "Failed to mark session " + item.session_id.value_or("") + " as synced: " + marked.error());
    } else if (*marked) {
        emit("session-synced", *item.session_id);
    }
}

// Lets everything that waited for the server go again after a success. The ids are copied out
// under tries_mu_ and the database is called without it, so the other workers are not held up.
void UploadQueue::revive_waiting() {
    std::vector<std::string> sessions;
    std::deque<UploadItem> updates;
    {
        std::lock_guard lk(tries_mu_);
        for (const auto& [sid, t] : tries_)
            if (t.waiting_for_server) sessions.push_back(sid);
        updates.swap(updates_waiting_);
    }
    std::size_t revived = 0;
    for (const auto& sid : sessions) {
        auto n = store_ ? database::clear_session_sync_failure(*store_, sid) : Result<int>(0);
        // On an error the entry keeps waiting, so a later success or probe tries it again.
        if (!n) {
            qlog("ERROR", "Failed to retry session " + sid + ": " + n.error());
            continue;
        }
        // waiting_for_server stays set on the entry, and on_failure() reads it as was_waiting: if
        // the server fails again, the session gets one try and not a whole cycle. A success erases
        // the entry.
        if (*n > 0) {
            ++revived;
            continue;
        }
        // Taken out of the queue, changed or gone meanwhile.
        std::lock_guard lk(tries_mu_);
        // The flag is tested again because the entry may have changed while the lock was free.
        if (auto it = tries_.find(sid); it != tries_.end() && it->second.waiting_for_server) tries_.erase(it);
    }
    for (auto& u : updates) (void)enqueue(std::move(u));
    if (revived || !updates.empty())
        qlog("INFO", "↻ The server takes uploads again: " + std::to_string(revived) +
                         " failed sessions and " + std::to_string(updates.size()) + " updates go again");
    // Read by the loop in its next cycle; it does not cut the current pause short.
    poll_soon_ = true;
}

// While the server fails, lets one waiting thing through per revive_interval to find out whether
// it answers again. run_upload() also moves last_attempt_, so ordinary uploads push the probe
// back.
void UploadQueue::probe_waiting() {
    std::optional<std::string> sid;
    {
        std::lock_guard lk(tries_mu_);
        if (steady_now() - last_attempt_ < options_.revive_interval) return;
        std::optional<SteadyPoint> first;
        // Picks the waiting session with the earliest due time. A failed probe gets a new due time
        // in on_failure(), so the sessions take turns.
        for (const auto& [id, t] : tries_)
            if (t.waiting_for_server && (!first || t.due < *first)) {
                first = t.due;
                sid = id;
            }
        // Updates get their turn only when no session waits. They have no failed row to clear, so
        // the item goes straight to the list.
        if (!sid && !updates_waiting_.empty()) {
            UploadItem u = std::move(updates_waiting_.front());
            updates_waiting_.pop_front();
            last_attempt_ = steady_now();
            // The one place that holds both locks: tries_mu_ first, then pending_mu_. Code that
            // needs both must keep this order, or two threads could block each other.
            std::lock_guard p(pending_mu_);
            if (pending_.size() < options_.max_pending) pending_.push_back(std::move(u));
            return;
        }
        if (!sid) return;
        // The next probe counts from this one.
        last_attempt_ = steady_now();
    }
    auto n = store_ ? database::clear_session_sync_failure(*store_, *sid) : Result<int>(0);
    if (n && *n > 0) {
        qlog("INFO", "↻ Trying session " + *sid + " again: the server may answer again");
        return;
    }
    if (!n) qlog("ERROR", "Failed to retry session " + *sid + ": " + n.error());
    std::lock_guard lk(tries_mu_);
    // No row was cleared, so the session is no longer failed in the database and its entry is
    // dropped. After an error it stays for another probe.
    if (n) tries_.erase(*sid);
}

// Called by the loop once the store is open, for failures left in the database. Permanent ones are
// passed over. An error ends the pass, but rows cleared before it stay cleared.
Result<std::size_t> UploadQueue::retry_passing_failures() {
    if (!store_) return std::size_t{0};
    auto failed = database::get_failed_sessions(*store_, options_.max_pending);
    if (!failed) return err(failed.code(), "Failed to read failed uploads: " + failed.error());
    std::size_t n = 0;
    for (const auto& r : *failed) {
        if (upload::retry::is_permanent(r.sync_failed_reason)) continue;
        auto cleared = database::clear_sync_failure(*store_, r.id);
        if (!cleared) return err(cleared.code(), "Failed to retry failed uploads: " + cleared.error());
        n += static_cast<std::size_t>(*cleared);
    }
    if (n)
        qlog("INFO", "↻ " + std::to_string(n) + (n == 1 ? " session" : " sessions") +
                         " whose upload failed for a cause that may have passed " + (n == 1 ? "goes" : "go") +
                         " again");
    return n;
}

// Drops the history of failed sessions and of those waiting for the server. An entry with a due
// time that does not wait for the server belongs to a retry under way and must stay, or its count
// would start again.
void UploadQueue::forget_failed() {
    std::lock_guard lk(tries_mu_);
    for (auto it = tries_.begin(); it != tries_.end();) {
        if (it->second.due && !it->second.waiting_for_server) ++it;
        else it = tries_.erase(it);
    }
}

namespace {
// Turns a steady time into a wall time by adding what is left to wait. Due in 30 s gives wall_now
// + 30 s; due 5 s ago is raised to steady_now first and gives wall_now, so no past time is shown.
TimePoint shown(SteadyPoint due, SteadyPoint steady_now, TimePoint wall_now) {
    return wall_now + std::chrono::duration_cast<TimePoint::duration>(std::max(due, steady_now) - steady_now);
}
}  // namespace

// Puts the counts of this run over those the item came with. An item without a session id or an
// entry in tries_ is left as it was.
void UploadQueue::describe(UploadItem& item) const {
    if (!item.session_id) return;
    const auto steady = steady_now();
    const auto wall = now();
    std::lock_guard lk(tries_mu_);
    auto it = tries_.find(*item.session_id);
    if (it == tries_.end()) return;
    const Tries& t = it->second;
    item.retry_count = t.made;
    item.max_attempts = t.allowed;
    item.last_error = t.last_error;
    // A waiting session goes again with the next probe, which counts from last_attempt_, so that
    // time is shown and not its own due time.
    if (t.waiting_for_server)
        item.next_retry_at = shown(last_attempt_ + options_.revive_interval, steady, wall);
    else if (t.due)
        item.next_retry_at = shown(*t.due, steady, wall);
}

// Adds to status.retrying and leaves the pending and failed counts alone. The two locks are taken
// one after the other and not nested, so the figures may be a moment apart.
void UploadQueue::describe(UploadStatus& status) const {
    const auto steady = steady_now();
    const auto wall = now();
    std::optional<SteadyPoint> soonest;
    auto sooner = [&](SteadyPoint d) {
        if (!soonest || d < *soonest) soonest = d;
    };
    {
        std::lock_guard lk(pending_mu_);
        for (const auto& p : pending_)
            if (p.due) {
                ++status.retrying;
                sooner(*p.due);
            }
    }
    std::lock_guard lk(tries_mu_);
    status.server = server_;
    status.last_error = server_error_;
    std::uint64_t waiting = updates_waiting_.size();
    // The flag adds 0 or 1. With 1 waiting update and 3 waiting sessions this gives 4, and 2 items
    // with a due time in the list bring retrying to 6.
    for (const auto& [sid, t] : tries_) waiting += t.waiting_for_server;
    if (waiting) sooner(last_attempt_ + options_.revive_interval);
    status.retrying += waiting;
    if (soonest) status.next_retry_at = shown(*soonest, steady, wall);
}

}  // namespace korvel::upload_queue
