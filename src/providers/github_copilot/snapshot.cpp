/*
 * Stores session timelines as JSONL files and keeps the index that ties each source file name to
 * its snapshots. A transaction starts in load_metadata_locked, which returns the parsed index
 * together with its lock, changes the index in memory through get_or_create_session or the
 * SessionEntry methods, and ends in save_metadata_atomic, which consumes the lock. Index and
 * snapshots are both replaced whole, so the lock has to be checked against the file now at the
 * index path. Snapshot ids are derived from the session id, which lets a lost index find the same
 * files again.
 */
#include "providers/github_copilot/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "settings.hpp"
#include "logging.hpp"
#include "util/digest.hpp"
#include "util/file_io.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::github_copilot {
namespace {

constexpr const char* kLogName = "github-copilot";

// These are the two words snapshot_from_json accepts; changing one here alone would get the saved
// index refused on its next load.
const char* status_text(SnapshotStatus s) { return s == SnapshotStatus::Active ? "active" : "closed"; }

// Appends the place to a message, as in "missing field `last_timeline_count` in
// sessions["a.json"].snapshots[0]".
Error in(const std::string& where, const std::string& message) { return err(message + " in " + where); }

Result<std::uint64_t> read_count(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err("missing field `" + key + "`");
    auto n = read_unsigned(*it);
    if (!n) return err(n.error() + " for `" + key + "`");
    return n;
}

// Returns the normalized form, because ids are later compared as plain strings and used as file
// names; an id spelled differently in the index would otherwise match neither.
Result<std::string> read_uuid(const ojson& obj, const std::string& key) {
    auto s = read_required_string(obj, key);
    if (!s) return s;
    auto u = normalize_uuid(*s);
    if (!u) return err("invalid UUID `" + *s + "` for `" + key + "`");
    return *u;
}

Result<SnapshotEntry> snapshot_from_json(const ojson& v, const std::string& where) {
    if (auto s = require_object(v); !s) return in(where, s.error());
    SnapshotEntry e;
    auto id = read_uuid(v, "snapshot_id");
    if (!id) return in(where, id.error());
    auto created = read_required_string(v, "created_at");
    if (!created) return in(where, created.error());
    auto updated = read_required_string(v, "last_updated");
    if (!updated) return in(where, updated.error());
    auto count = read_count(v, "last_timeline_count");
    if (!count) return in(where, count.error());
    auto size = read_count(v, "last_source_file_size");
    if (!size) return in(where, size.error());
    auto status = read_required_string(v, "status");
    if (!status) return in(where, status.error());
    // Any other word is an error and not a default, and it refuses the whole index, as every error
    // in these readers does.
    if (*status == "active")
        e.status = SnapshotStatus::Active;
    else if (*status == "closed")
        e.status = SnapshotStatus::Closed;
    else
        return in(where, "unknown variant `" + *status + "`, expected `active` or `closed`");
    // Reached only when every field has been read, so the moves never leave a half-filled entry in
    // use.
    e.snapshot_id = std::move(*id);
    e.created_at = std::move(*created);
    e.last_updated = std::move(*updated);
    e.last_timeline_count = *count;
    e.last_source_file_size = *size;
    return e;
}

Result<SessionEntry> session_from_json(const ojson& v, const std::string& where) {
    if (auto s = require_object(v); !s) return in(where, s.error());
    SessionEntry e;
    auto file = read_required_string(v, "source_file");
    if (!file) return in(where, file.error());
    auto sid = read_required_string(v, "source_session_id");
    if (!sid) return in(where, sid.error());
    auto start = read_required_string(v, "source_start_time");
    if (!start) return in(where, start.error());
    auto snaps = v.find("snapshots");
    if (snaps == v.end()) return in(where, "missing field `snapshots`");
    if (!snaps->is_array())
        return in(where, "invalid type for `snapshots`: " + json_type_name(*snaps) + ", expected an array");
    for (std::size_t i = 0; i < snaps->size(); ++i) {
        // The place grows with the nesting, so the message names the exact array element; the
        // first bad snapshot ends the reading.
        auto s = snapshot_from_json((*snaps)[i], where + ".snapshots[" + std::to_string(i) + "]");
        if (!s) return std::move(s).take_error();
        e.snapshots.push_back(std::move(*s));
    }
    // Checked for form only. Whether it names one of the snapshots shows later:
    // get_active_snapshot_mut gives an error when it does not, and is_truncated answers false.
    auto active = read_uuid(v, "active_snapshot_id");
    if (!active) return in(where, active.error());
    e.source_file = std::move(*file);
    e.source_session_id = std::move(*sid);
    e.source_start_time = std::move(*start);
    e.active_snapshot_id = std::move(*active);
    return e;
}

// Writes each member snapshot_from_json requires; none is optional there, so a member dropped here
// makes the index unreadable.
ojson snapshot_to_json(const SnapshotEntry& s) {
    ojson o = ojson::object();
    o["snapshot_id"] = s.snapshot_id;
    o["created_at"] = s.created_at;
    o["last_updated"] = s.last_updated;
    o["last_timeline_count"] = s.last_timeline_count;
    o["last_source_file_size"] = s.last_source_file_size;
    o["status"] = status_text(s.status);
    return o;
}

ojson session_to_json(const SessionEntry& e) {
    ojson o = ojson::object();
    o["source_file"] = e.source_file;
    o["source_session_id"] = e.source_session_id;
    o["source_start_time"] = e.source_start_time;
    // Starts as an array so that an entry without snapshots is written as [], which
    // session_from_json accepts, and not as null, which it refuses.
    ojson snaps = ojson::array();
    for (const auto& s : e.snapshots) snaps.push_back(snapshot_to_json(s));
    o["snapshots"] = std::move(snaps);
    o["active_snapshot_id"] = e.active_snapshot_id;
    return o;
}




// A name beside the index that says the file was refused, unique per moment.
fs::path malformed_name(const fs::path& index) {
    std::string stamp = format_rfc3339(now_utc());
    // Only the colons change: a time of 10:20:30 becomes 10-20-30, as some file systems refuse
    // colons in names.
    for (char& c : stamp)
        if (c == ':') c = '-';
    // The name stays in the index's own folder, so moving the file there is a rename within one
    // file system.
    return index.parent_path() / (index.filename().string() + ".malformed-" + stamp);
}

}  // namespace

// ---- ids --------------------------------------------------------------------

std::string snapshot_id_of(const std::string& source_session_id, std::size_t ordinal) {
    // Shaped as a version 4 UUID, so that every reader of the index takes it.
    std::string raw = digest::sha256("github-copilot snapshot\n" + source_session_id + "\n" + std::to_string(ordinal));
    // Puts the version, 4, into the high half of byte 6 and keeps the low half: 0xab becomes 0x4b.
    raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0f) | 0x40);
    // Sets the top two bits of byte 8 to the UUID variant, binary 10, and keeps the other six:
    // 0xff becomes 0xbf.
    raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3f) | 0x80);
    // The first 16 of the digest's 32 bytes give the 32 hex digits of a UUID. Changing anything
    // that enters the hash changes every id and cuts sessions off from the files they already
    // have.
    return *normalize_uuid(digest::hex(raw.substr(0, 16)));
}

// ---- records ---------------------------------------------------------------

Result<SnapshotEntry*> SessionEntry::get_active_snapshot_mut() {
    // The pointer returned leads into the vector, so it must not be used after add_snapshot, whose
    // push_back may move the elements.
    for (auto& s : snapshots)
        if (s.snapshot_id == active_snapshot_id) return &s;
    return err("Active snapshot not found");
}

// Changes the status only; active_snapshot_id goes on naming the closed snapshot until
// add_snapshot replaces it. Close first and add second: in the other order this would close the
// new snapshot.
Status SessionEntry::close_active_snapshot() {
    auto s = get_active_snapshot_mut();
    if (!s) return std::move(s).take_error();
    (*s)->status = SnapshotStatus::Closed;
    return {};
}

void SessionEntry::add_snapshot(const std::string& snapshot_id, std::uint64_t timeline_count,
                                std::uint64_t source_file_size, const std::string& now) {
    // The id is not checked against the existing ones, so it has to be new to this entry;
    // next_snapshot_id gives such an id.
    snapshots.push_back(SnapshotEntry{snapshot_id, now, now, timeline_count, source_file_size, SnapshotStatus::Active});
    active_snapshot_id = snapshot_id;
}

ojson to_json(const Metadata& m) {
    ojson o = ojson::object();
    o["version"] = m.version;
    ojson sessions = ojson::object();
    for (const auto& [key, entry] : m.sessions) sessions[key] = session_to_json(entry);
    o["sessions"] = std::move(sessions);
    return o;
}

Result<Metadata> metadata_from_json(const ojson& v) {
    KORVEL_TRY(require_object(v));
    Metadata m;
    auto version = read_required_string(v, "version");
    if (!version) return std::move(version).take_error();
    // The version is kept as read and written back by to_json; no value of it is refused.
    m.version = std::move(*version);
    auto sessions = v.find("sessions");
    if (sessions == v.end()) return err("missing field `sessions`");
    if (!sessions->is_object())
        return err("invalid type for `sessions`: " + json_type_name(*sessions) + ", expected an object");
    for (auto it = sessions->begin(); it != sessions->end(); ++it) {
        auto e = session_from_json(it.value(), "sessions[\"" + it.key() + "\"]");
        if (!e) return std::move(e).take_error();
        m.sessions.emplace(it.key(), std::move(*e));
    }
    return m;
}

Result<Metadata> parse_metadata(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return std::move(doc).take_error();
    return metadata_from_json(*doc);
}

// ---- lock handle --------------------------------------------------------------

IndexLock& IndexLock::operator=(IndexLock&& o) noexcept {
    // Without this test a self-move would close the descriptor and so give up the lock.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

IndexLock::~IndexLock() { close(); }

void IndexLock::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the handle as empty, so that the destructor, running after an explicit close, does not
    // close a descriptor number reused in the meantime.
    fd_ = -1;
}

// ---- manager ------------------------------------------------------------------

namespace {

// ~/.korvel (owner only when made), its providers folder and the snapshots
// folder, made when missing.
Status make_folders(const fs::path& snaps) {
    // Has to come before create_directories, which would make missing parents itself with the
    // default mode.
    KORVEL_TRY(config::ensure_providers_dir());
    const fs::path dir = snaps.parent_path();
    std::error_code ec;
    fs::create_directories(snaps, ec);
    if (ec) return err(ec.message());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return err(errno_text(errno));
    // Applied on every call, also to a folder that already existed, so a wider mode is narrowed
    // again.
    if (::chmod(dir.c_str(), 0700) != 0) return err(errno_text(errno));
    return {};
}

std::atomic<std::uint64_t> g_folders_made_again{0};

}  // namespace

Result<SnapshotManager> SnapshotManager::create(std::shared_ptr<const Clock> clock) {
    auto korvel_dir = Paths::current().korvel_dir();
    if (!korvel_dir) return err(ErrorCode::NotFound, "Cannot find home directory");
    fs::path dir = *korvel_dir / kSnapshotsDir;
    fs::path snaps = dir / "snapshots";
    KORVEL_TRY(make_folders(snaps));
    if (!clock) clock = std::make_shared<SystemClock>();
    return SnapshotManager(snaps, dir / "metadata.json", std::move(clock));
}

Status SnapshotManager::ensure_folders() const {
    struct stat st;
    // The usual case costs one stat. Something other than a directory at this path goes on to
    // make_folders, which reports the failure.
    if (::stat(snapshots_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // Removed while we run (a clean-up of ~/.korvel, say): made again, so
    // that sessions go on being recorded.
    KORVEL_TRY(make_folders(snapshots_dir_));
    // Counted after make_folders has succeeded; a failed attempt leaves the count unchanged.
    g_folders_made_again.fetch_add(1);
    (void)logging::log_provider_event(kLogName, logging::Level::Warn,
                                      "⚠ Snapshot folder " + path_text(snapshots_dir_) + " was gone; made it again");
    return {};
}

std::uint64_t SnapshotManager::folders_made_again() { return g_folders_made_again.load(); }

std::string SnapshotManager::next_snapshot_id(const SessionEntry& entry) const {
    // An id counts as taken when the index lists it or its file exists, since a file may be there
    // that the index knows nothing of.
    auto taken = [&](const std::string& id) {
        for (const auto& s : entry.snapshots)
            if (s.snapshot_id == id) return true;
        return path_exists(get_snapshot_path(id));
    };
    // Ordinals start at 0, so an entry with two snapshots first tries ordinal 2 and moves up while
    // the id is taken.
    std::size_t ordinal = entry.snapshots.size();
    while (ordinal < kMaxSnapshots && taken(snapshot_id_of(entry.source_session_id, ordinal))) ++ordinal;
    // Past the limit the id is random, so it can no longer be derived again from the session.
    if (ordinal >= kMaxSnapshots) return new_uuid_v4();
    return snapshot_id_of(entry.source_session_id, ordinal);
}

std::string SnapshotManager::stamp() const {
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now()));
}

Result<LockedMetadata> SnapshotManager::load_metadata_locked() const {
    KORVEL_TRY(ensure_folders());
    for (;;) {
        // O_CREAT without O_TRUNC makes a missing index but leaves the contents of an existing
        // one. O_NONBLOCK keeps the open from waiting on a special file, which is refused below,
        // and O_CLOEXEC keeps a started program from inheriting the descriptor and with it the
        // lock.
        int fd = ::open(metadata_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
        if (fd < 0) return err(errno_text(errno));
        // Owns the descriptor from here on, so each return and each new round of the loop closes
        // it.
        IndexLock lock(fd);
        struct stat what;
        if (::fstat(fd, &what) != 0) return errno_error(errno);
        if (!S_ISREG(what.st_mode)) return err(ErrorCode::InvalidInput, "Not a regular file");
        // Waits until the holder lets go; a signal that interrupts the wait only starts it again.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return err(errno_text(errno));
        }
        // A save renames a new file over the index; a lock won on the file it
        // replaced guards nothing, so start again on the current one.
        struct stat held, now;
        if (::fstat(fd, &held) != 0) return err(errno_text(errno));
        if (::stat(metadata_path_.c_str(), &now) != 0) {
            // The index was moved away while this call waited; the next round creates it anew.
            if (errno == ENOENT) continue;
            return err(errno_text(errno));
        }
        // Say A holds inode 10 while B waits on it, and A's save puts inode 11 at the path. B then
        // gets the lock on 10, sees 11 here and starts over. The device is compared too, because
        // inode numbers are unique only within one file system.
        if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) continue;

        // An empty file is what O_CREAT leaves on first use, so it stands for an index without
        // sessions and is not treated as malformed.
        if (held.st_size == 0) return LockedMetadata{Metadata{}, std::move(lock)};
        // Checked before the text is read into memory. An index over the limit is an error and
        // stays where it is, unlike a malformed one.
        if (static_cast<std::uint64_t>(held.st_size) > file_io::kSessionFileBytes)
            return err(ErrorCode::Limit, "Snapshot index too large: " + std::to_string(held.st_size) + " bytes");
        auto text = file_io::read_at(fd, 0, static_cast<std::size_t>(held.st_size));
        if (!text) return std::move(text).take_error();
        auto meta = parse_metadata(*text);
        if (meta) return LockedMetadata{std::move(*meta), std::move(lock)};

        // Keep the refused index for inspection and start a fresh one, so one
        // broken file does not stop snapshots for good.
        fs::path aside = malformed_name(metadata_path_);
        // Done while the lock is still held, so others waiting on this file find the path changed
        // and start over. After the move the loop comes round, drops this lock and creates an
        // empty index.
        if (::rename(metadata_path_.c_str(), aside.c_str()) != 0)
            return err(meta.error() + " (and it could not be moved aside: " + errno_text(errno) + ")");
        file_io::sync_dir(metadata_path_.parent_path());
        (void)logging::log_provider_event(
            kLogName, logging::Level::Error,
            "Malformed snapshot index moved to " + aside.string() + ", starting a new one: " + meta.error());
    }
}

Status SnapshotManager::save_metadata_atomic(const Metadata& metadata, IndexLock lock) const {
    // Written before the unlock, so whoever gets the lock next finds the new file at the path. If
    // the write fails, returning destroys the handle, which releases the lock.
    KORVEL_TRY(file_io::write_file_atomic(metadata_path_, dump_indented(to_json(metadata))));
    if (lock.fd() >= 0 && ::flock(lock.fd(), LOCK_UN) != 0) return errno_error(errno);
    return {};
}

fs::path SnapshotManager::get_snapshot_path(const std::string& snapshot_id) const {
    return snapshots_dir_ / (snapshot_id + ".jsonl");
}

std::string snapshot_line(const TimelineEntry& entry, const std::optional<std::string>& cwd) {
    json line = json::object();
    if (entry.timestamp) line["timestamp"] = *entry.timestamp;
    if (cwd) line["cwd"] = *cwd;
    // Runs last so that the entry's own members overwrite those set above.
    for (auto it = entry.other.begin(); it != entry.other.end(); ++it) line[it.key()] = it.value();
    // Without indentation, and with line breaks inside strings escaped, each entry takes exactly
    // one line. Invalid UTF-8 is replaced, where the default handler would throw.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

SnapshotManager::SnapshotLines lines_of(const std::vector<TimelineEntry>& timeline, const std::optional<std::string>& cwd) {
    // Holds references to both arguments, so the function returned must not outlive them; the
    // callers here use it up within their own call. Each run starts again from the first entry.
    return [&timeline, &cwd](const SnapshotManager::LineSink& put) -> Status {
        for (const auto& e : timeline) KORVEL_TRY(put(snapshot_line(e, cwd)));
        return {};
    };
}

}  // namespace

Result<fs::path> SnapshotManager::create_snapshot_file(const std::string& snapshot_id,
                                                       const std::vector<TimelineEntry>& timeline,
                                                       const std::optional<std::string>& cwd) const {
    return write_snapshot_file(snapshot_id, lines_of(timeline, cwd));
}

Result<fs::path> SnapshotManager::write_snapshot_file(const std::string& snapshot_id, const SnapshotLines& lines) const {
    // Checked on each write and not only in create, since the folder can vanish while the manager
    // lives.
    KORVEL_TRY(ensure_folders());
    fs::path path = get_snapshot_path(snapshot_id);
    // Replaced by rename so a reader never sees a half-written snapshot;
    // written through a buffer of bounded size, however long the session.
    constexpr std::size_t kBuffer = std::size_t{64} << 10;
    auto written = file_io::write_file_atomic(path, [&](int fd) -> Status {
        // Local to the callback, so a repeated write starts with an empty buffer and carries over
        // nothing from the failed attempt.
        std::string buf;
        buf.reserve(kBuffer);
        auto flush = [&]() -> Status {
            if (int e = file_io::write_fully(fd, buf); e != 0) return errno_error(e);
            buf.clear();
            return {};
        };
        KORVEL_TRY(lines([&](std::string_view line) -> Status {
            buf.append(line);
            buf += '\n';
            // Tested after the append, so the buffer may pass 64 KiB by up to one line, and a line
            // is never split between two flushes.
            if (buf.size() >= kBuffer) return flush();
            return {};
        }));
        // Writes what stayed below the threshold; without it a short session would leave an empty
        // file.
        return flush();
    });
    if (!written) return std::move(written).take_error();
    return path;
}

bool SnapshotManager::is_truncated(const SessionEntry& entry, std::uint64_t timeline_count,
                                   std::uint64_t file_size) const {
    const SnapshotEntry* active = nullptr;
    for (const auto& s : entry.snapshots)
        if (s.snapshot_id == entry.active_snapshot_id) active = &s;
    // Without an active snapshot there is nothing to compare with, and with a recorded count of 0
    // nothing could have been lost.
    if (!active) return false;
    std::uint64_t c = active->last_timeline_count, s = active->last_source_file_size;
    if (c == 0) return false;
    // Two signals are needed, so a smaller file or a shorter timeline alone is not enough. With 40
    // entries and 50000 bytes recorded, 15 entries and 20000 bytes give two signals and count as
    // truncated; 15 entries and 30000 bytes give one and do not. An empty timeline gives two by
    // itself once at least 2 entries were recorded.
    int signals = 0;
    // At 10000 recorded bytes or fewer the size says nothing, as small files halve easily.
    if (s > 10000 && file_size < s / 2) ++signals;
    if (timeline_count < c / 2) ++signals;
    if (timeline_count == 0) ++signals;
    return signals >= 2;
}

Result<std::string> SnapshotManager::get_or_create_session(Metadata& metadata, const fs::path& session_file,
                                                           const std::string& session_id,
                                                           const std::string& start_time,
                                                           const std::vector<TimelineEntry>& timeline,
                                                           const std::optional<std::string>& cwd) const {
    return get_or_create_session(metadata, session_file, session_id, start_time, timeline.size(), lines_of(timeline, cwd));
}

Result<std::string> SnapshotManager::get_or_create_session(Metadata& metadata, const fs::path& session_file,
                                                           const std::string& session_id,
                                                           const std::string& start_time,
                                                           std::uint64_t timeline_count,
                                                           const SnapshotLines& lines) const {
    // The index key is the file name without its folder, so the same name in another folder means
    // the same session here.
    std::string name = session_file.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return err("Invalid filename");
    // A known session returns at once: no file is written, and the count and size given are not
    // recorded.
    if (auto it = metadata.sessions.find(name); it != metadata.sessions.end()) return it->second.active_snapshot_id;

    // Not in the index (new, or the index was lost): the id follows from
    // the session, so a session keeps its snapshot and its one row whatever
    // became of the index. The newest snapshot of it still on disk is the
    // one it writes to.
    std::size_t ordinal = 0;
    while (ordinal < kMaxSnapshots && path_exists(get_snapshot_path(snapshot_id_of(session_id, ordinal + 1)))) ++ordinal;
    // With files for ordinals 0, 1 and 2 on disk the loop stops at 2, whose file is then
    // rewritten; with none it stays at 0.
    std::string id = snapshot_id_of(session_id, ordinal);
    // The file comes before the index entry, so a failed write leaves the metadata as it was and
    // no entry names a missing file.
    KORVEL_TRY(write_snapshot_file(id, lines));
    std::string now = stamp();
    struct stat st;
    // The size taken here is what is_truncated later compares with. If this fails, the file just
    // written stays, and a later call derives the same id and replaces it.
    if (::stat(session_file.c_str(), &st) != 0) return err(errno_text(errno));

    SessionEntry entry;
    entry.source_file = name;
    entry.source_session_id = session_id;
    entry.source_start_time = start_time;
    entry.snapshots.push_back(SnapshotEntry{id, now, now, timeline_count, static_cast<std::uint64_t>(st.st_size),
                                            SnapshotStatus::Active});
    entry.active_snapshot_id = id;
    // Changes the caller's copy only; the entry lasts once save_metadata_atomic has written it.
    metadata.sessions.emplace(name, std::move(entry));
    return id;
}

}  // namespace korvel::providers::github_copilot
