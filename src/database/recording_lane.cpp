/*
 * Reads each reported session file within a byte and time budget on the calling thread, and passes
 * those that exceed it to a keyed lane of slow readers. record gives quick to record_sessions as
 * its source of facts; quick returns facts, or nothing when the lane has the file or is stopping.
 * The lane calls read_slow, which records that one session by itself. The keys in slow_before_,
 * guarded by mu_, let later reports skip the budgeted try.
 */
#include "database/recording_lane.hpp"

#include "logging.hpp"

namespace korvel::providers::db_helpers {
namespace {

using Clock = std::chrono::steady_clock;

// Files remembered as needing a long read.
constexpr std::size_t kRemembered = 4096;

// The path is part of the key, so one session id seen in two files makes two separate entries in
// the lane.
std::string key_of(const ObservedSession& s) {
    return s.provider + '\n' + s.session_id + '\n' + s.file_path.native();
}

}  // namespace

// lane_ is declared after options_, so its sizes come from the member already filled, and its
// callback finds the other members built.
RecordingLane::RecordingLane(std::shared_ptr<database::Store> store, Options options)
    : store_(std::move(store)),
      options_(std::move(options)),
      lane_(options_.slow_readers, options_.slow_files,
            [this](const std::string&, const ObservedSession& s) { return read_slow(s); }) {}

RecordingLane::~RecordingLane() { stop(); }

void RecordingLane::stop() { lane_.stop(); }

std::size_t RecordingLane::slow_files() const { return lane_.size(); }

std::vector<Status> RecordingLane::record(const std::vector<ObservedSession>& sessions) {
    return record_sessions(*store_, sessions, [this](const ObservedSession& s) { return quick(s); });
}

std::optional<SessionFileFacts> RecordingLane::quick(const ObservedSession& s) {
    // Merging comes before any read: a file the lane holds is not also read here.
    if (stopping() || lane_.merge(key_of(s), s)) return std::nullopt;
    // A file that needed a long read before is not tried here again.
    if (!was_slow(s)) {
        const auto deadline = Clock::now() + options_.quick_time;
        FactsLimits limits;
        limits.max_read = options_.quick_bytes;
        limits.stop = [&] { return stopping() || Clock::now() >= deadline; };
        auto facts = options_.read(s.provider, s.file_path, limits);
        if (!facts.unfinished) return facts;
        // An unfinished read means the budget ran out or the lane is stopping; only the first is
        // worth handing on.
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
    // Facts with only a read_error still let the session be recorded, where returning nothing
    // would leave it unwritten.
    SessionFileFacts none;
    none.read_error = "too many large session files are being read at once";
    return none;
}

bool RecordingLane::was_slow(const ObservedSession& s) const {
    std::lock_guard lk(mu_);
    return slow_before_.count(key_of(s)) > 0;
}

RecordingLane::Handed RecordingLane::hand_off(const ObservedSession& s) {
    std::string key = key_of(s);
    const Handed handed = lane_.hand(key, s);
    if (handed == Handed::Queued) {
        std::lock_guard lk(mu_);
        // With 4096 keys held, the next queued file empties the set and leaves only its own key.
        if (slow_before_.size() >= kRemembered) slow_before_.clear();  // bounded: a file may be tried here again
        slow_before_.insert(std::move(key));
    }
    return handed;
}

// No max_read is set here, so only stopping cuts the read short, and then nothing is written.
RecordingLane::Lane::After RecordingLane::read_slow(const ObservedSession& s) {
    auto results = record_sessions(*store_, {s}, [this](const ObservedSession& o) -> std::optional<SessionFileFacts> {
        FactsLimits limits;
        limits.stop = [this] { return stopping(); };
        auto facts = options_.read(o.provider, o.file_path, limits);
        if (facts.unfinished) return std::nullopt;
        return facts;
    });
    // record has already reported a success for this session, so a failure here can only be
    // logged.
    if (!results.front()) log_handler_error(s.provider, Error{results.front().error(), results.front().code()});
    return {};
}

}  // namespace korvel::providers::db_helpers
