#include "database/recording_lane.hpp"

#include "logging.hpp"

namespace korvel::providers::db_helpers {
namespace {

using Clock = std::chrono::steady_clock;

// Files remembered as needing a long read.
constexpr std::size_t kRemembered = 4096;

std::string key_of(const ObservedSession& s) {
    return s.provider + '\n' + s.session_id + '\n' + s.file_path.native();
}

}  // namespace

RecordingLane::RecordingLane(std::shared_ptr<database::Store> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    readers_.reserve(options_.slow_readers);
    for (std::size_t i = 0; i < options_.slow_readers; ++i) readers_.emplace_back([this] { run_slow(); });
}

RecordingLane::~RecordingLane() { stop(); }

void RecordingLane::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    std::call_once(joined_, [this] {
        for (auto& t : readers_) t.join();
    });
}

std::size_t RecordingLane::slow_files() const {
    std::lock_guard lk(mu_);
    return files_.size();
}

std::vector<Status> RecordingLane::record(const std::vector<ObservedSession>& sessions) {
    return record_sessions(*store_, sessions, [this](const ObservedSession& s) { return quick(s); });
}

std::optional<SessionFileFacts> RecordingLane::quick(const ObservedSession& s) {
    if (stopping() || merge(s)) return std::nullopt;
    // A file that needed a long read before is not tried here again.
    if (!was_slow(s)) {
        const auto deadline = Clock::now() + options_.quick_time;
        FactsLimits limits;
        limits.max_read = options_.quick_bytes;
        limits.stop = [&] { return stopping() || Clock::now() >= deadline; };
        auto facts = options_.read(s.provider, s.file_path, limits);
        if (!facts.unfinished) return facts;
        if (stopping()) return std::nullopt;
    }
    switch (hand_off(s)) {
        case Handed::Merged: return std::nullopt;
        case Handed::Queued:
            (void)logging::log_provider_event(s.provider, logging::Level::Debug,
                                              "⏳ Session " + s.session_id + " needs a long read; recording it in the background");
            return std::nullopt;
        case Handed::Full: break;
    }
    SessionFileFacts none;
    none.read_error = "too many large session files are being read at once";
    return none;
}

bool RecordingLane::was_slow(const ObservedSession& s) const {
    std::lock_guard lk(mu_);
    return slow_before_.count(key_of(s)) > 0;
}

bool RecordingLane::merge(const ObservedSession& s) {
    std::lock_guard lk(mu_);
    auto it = files_.find(key_of(s));
    if (it == files_.end()) return false;
    it->second.latest = s;
    if (it->second.reading) it->second.again = true;
    return true;
}

RecordingLane::Handed RecordingLane::hand_off(const ObservedSession& s) {
    {
        std::lock_guard lk(mu_);
        std::string key = key_of(s);
        if (auto it = files_.find(key); it != files_.end()) {
            it->second.latest = s;
            if (it->second.reading) it->second.again = true;
            return Handed::Merged;
        }
        if (files_.size() >= options_.slow_files || readers_.empty()) return Handed::Full;
        if (slow_before_.size() >= kRemembered) slow_before_.clear();  // bounded: a file may be tried here again
        slow_before_.insert(key);
        files_.emplace(key, Slot{s});
        waiting_.push_back(std::move(key));
    }
    cv_.notify_one();
    return Handed::Queued;
}

void RecordingLane::run_slow() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping() || !waiting_.empty(); });
        if (stopping()) return;
        std::string key = std::move(waiting_.front());
        waiting_.pop_front();
        Slot& slot = files_.at(key);
        slot.reading = true;
        slot.again = false;
        ObservedSession s = slot.latest;
        lk.unlock();

        auto results = record_sessions(*store_, {s}, [this](const ObservedSession& o) -> std::optional<SessionFileFacts> {
            FactsLimits limits;
            limits.stop = [this] { return stopping(); };
            auto facts = options_.read(o.provider, o.file_path, limits);
            if (facts.unfinished) return std::nullopt;
            return facts;
        });
        if (!results.front()) log_handler_error(s.provider, results.front().error());

        lk.lock();
        // Erased only now, after the write: a report that finds the file
        // gone from here is read after it, never beside it.
        auto it = files_.find(key);
        if (it->second.again && !stopping()) {
            it->second.reading = false;
            waiting_.push_back(std::move(key));
        } else {
            files_.erase(it);
        }
    }
}

}  // namespace korvel::providers::db_helpers
