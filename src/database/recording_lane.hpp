#pragma once
// The recording of what the watchers report, arranged so that one slow or
// huge session file never holds up the others.
//
// Each file is read on the recording thread within a small budget (bytes
// and time). A file that needs more is handed to a few readers of its own,
// which record it once read; the batch goes on without it, and its later
// reports go straight to them. While a file is with them, its newer reports
// merge into one later reading. When they
// already hold as many files as they take, a further one is recorded
// without its timing (said in the log) and read again on its next change.
// Stopping ends every read in progress; nothing half read is written.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/recording.hpp"
#include "util/keyed_lane.hpp"

namespace korvel::providers::db_helpers {

class RecordingLane {
public:
    struct Options {
        // What the recording thread itself reads of one file at most.
        std::uint64_t quick_bytes = 8ull << 20;
        std::chrono::milliseconds quick_time{250};
        std::size_t slow_readers = 2;
        // Distinct files with the slow readers, waiting or being read.
        std::size_t slow_files = 64;
        // How the lane reads a file (the providers' reader; tests put a fake here).
        FactsReader read;
    };

    RecordingLane(std::shared_ptr<database::Store> store, Options options);
    RecordingLane(const RecordingLane&) = delete;
    RecordingLane& operator=(const RecordingLane&) = delete;
    ~RecordingLane();

    // Records a batch as record_sessions does; a file handed to the slow
    // readers counts as a success here and is recorded by them.
    std::vector<Status> record(const std::vector<ObservedSession>& sessions);

    // Ends reads in progress and joins the slow readers; later records
    // write nothing. Idempotent.
    void stop();

    // Files with the slow readers now.
    std::size_t slow_files() const;

private:
    using Lane = util::KeyedLane<ObservedSession>;
    using Handed = Lane::Handed;

    std::optional<SessionFileFacts> quick(const ObservedSession& s);
    bool was_slow(const ObservedSession& s) const;
    Handed hand_off(const ObservedSession& s);
    Lane::After read_slow(const ObservedSession& s);
    bool stopping() const { return lane_.stopping(); }

    std::shared_ptr<database::Store> store_;
    Options options_;
    mutable std::mutex mu_;
    std::unordered_set<std::string> slow_before_;
    Lane lane_;  // last: its readers are joined before the rest goes
};

}  // namespace korvel::providers::db_helpers
