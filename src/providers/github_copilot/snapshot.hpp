#pragma once
// Copilot snapshots: a JSONL copy of each Copilot session's timeline under
// ~/.korvel/providers/copilot/snapshots, tied to its Copilot file by the
// index metadata.json. Every change of the index is one transaction under an
// exclusive flock on the index file: load_metadata_locked, changes,
// save_metadata_atomic (or drop the lock handle to abandon).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/clock.hpp"
#include "util/ids.hpp"
#include "json/json_util.hpp"
#include "providers/github_copilot/parser.hpp"

namespace korvel::providers::github_copilot {

namespace fs = std::filesystem;

enum class SnapshotStatus { Active, Closed };

struct SnapshotEntry {
    std::string snapshot_id;  // lower-case hyphenated UUID
    std::string created_at;
    std::string last_updated;
    std::uint64_t last_timeline_count = 0;
    std::uint64_t last_source_file_size = 0;
    SnapshotStatus status = SnapshotStatus::Active;
};

struct SessionEntry {
    std::string source_file;
    std::string source_session_id;
    std::string source_start_time;
    std::vector<SnapshotEntry> snapshots;
    std::string active_snapshot_id;

    Result<SnapshotEntry*> get_active_snapshot_mut();
    Status close_active_snapshot();
    // `now`: the snapshot's creation and update time, as stored.
    void add_snapshot(const std::string& snapshot_id, std::uint64_t timeline_count, std::uint64_t source_file_size,
                      const std::string& now);
};

struct Metadata {
    std::string version = "1.0";
    std::map<std::string, SessionEntry> sessions;
};

ojson to_json(const Metadata& m);
Result<Metadata> metadata_from_json(const ojson& v);
Result<Metadata> parse_metadata(std::string_view text);

// The open index file holding the exclusive lock; closing it releases the lock.
class IndexLock {
public:
    IndexLock() = default;
    explicit IndexLock(int fd) : fd_(fd) {}
    IndexLock(IndexLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    IndexLock& operator=(IndexLock&& o) noexcept;
    ~IndexLock();
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

struct LockedMetadata {
    Metadata metadata;
    IndexLock lock;
};

using ids::new_uuid_v4;
using ids::normalize_uuid;

// The id of a Copilot session's snapshot number `ordinal` (0 for its first,
// one more after each truncation): the same for the same session, so that an
// index lost or a snapshot folder removed never gives a session a second id.
std::string snapshot_id_of(const std::string& source_session_id, std::size_t ordinal);
// How many snapshots of one session are looked for on disk.
inline constexpr std::size_t kMaxSnapshots = 1024;

// Where the snapshots and their index are, below ~/.korvel.
inline constexpr const char* kSnapshotsDir = "providers/copilot";

class SnapshotManager {
public:
    // Creates the snapshots directory and sets the Copilot directory to 0700.
    // The index's times come from `clock`; the system's when null.
    static Result<SnapshotManager> create(std::shared_ptr<const Clock> clock = nullptr);

    Result<LockedMetadata> load_metadata_locked() const;
    Status save_metadata_atomic(const Metadata& metadata, IndexLock lock) const;

    fs::path get_snapshot_path(const std::string& snapshot_id) const;
    // Replaces the whole snapshot file (atomically) with one line per entry.
    Result<fs::path> create_snapshot_file(const std::string& snapshot_id, const std::vector<TimelineEntry>& timeline,
                                          const std::optional<std::string>& cwd) const;
    // The same for lines made one at a time, none of them kept: `lines` gives
    // each to its `put` (and is called again, from the first, when the file
    // has to be written anew).
    using LineSink = std::function<Status(std::string_view line)>;
    using SnapshotLines = std::function<Status(const LineSink& put)>;
    Result<fs::path> write_snapshot_file(const std::string& snapshot_id, const SnapshotLines& lines) const;
    bool is_truncated(const SessionEntry& entry, std::uint64_t timeline_count, std::uint64_t file_size) const;
    Result<std::string> get_or_create_session(Metadata& metadata, const fs::path& session_file,
                                              const std::string& session_id, const std::string& start_time,
                                              const std::vector<TimelineEntry>& timeline,
                                              const std::optional<std::string>& cwd) const;
    // The same with the snapshot's `timeline_count` lines made by `lines`.
    Result<std::string> get_or_create_session(Metadata& metadata, const fs::path& session_file,
                                              const std::string& session_id, const std::string& start_time,
                                              std::uint64_t timeline_count, const SnapshotLines& lines) const;

    // The id a truncated session's new snapshot takes.
    std::string next_snapshot_id(const SessionEntry& entry) const;
    // Makes the folders again when they were removed.
    Status ensure_folders() const;
    // How often ensure_folders made them again in this process, by any
    // manager: a folder made anew may take the old one's inode number.
    static std::uint64_t folders_made_again();

    const fs::path& snapshots_dir() const { return snapshots_dir_; }
    const fs::path& metadata_path() const { return metadata_path_; }
    // The time now as the index stores it.
    std::string stamp() const;

private:
    SnapshotManager(fs::path snapshots_dir, fs::path metadata_path, std::shared_ptr<const Clock> clock)
        : snapshots_dir_(std::move(snapshots_dir)), metadata_path_(std::move(metadata_path)), clock_(std::move(clock)) {}

    fs::path snapshots_dir_;
    fs::path metadata_path_;
    std::shared_ptr<const Clock> clock_;
};

// One snapshot line: "timestamp" and the caller's "cwd" first, then the
// entry's own members (its own "cwd" wins), keys in byte order.
std::string snapshot_line(const TimelineEntry& entry, const std::optional<std::string>& cwd);

}  // namespace korvel::providers::github_copilot
