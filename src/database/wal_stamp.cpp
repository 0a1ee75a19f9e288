#include "database/wal_stamp.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>

#include "util/file_io.hpp"

namespace korvel::database::wal_stamp {
namespace {

// The engine's own period: a checkpoint once the log holds this many pages.
constexpr int kCheckpointPages = 1000;

// The engine names the log after the file a link leads to.
fs::path wal_of(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::canonical(p, ec);
    return fs::path((ec ? p : target).native() + "-wal");
}

std::uint32_t be32(const unsigned char* b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

struct Salts {
    std::uint32_t one = 0, two = 0;
    bool operator==(const Salts&) const = default;
};

struct Log {
    std::optional<Salts> salts;  // of its header; none while it is empty or missing
    bool frames = false;         // its first frame is of this header: the engine would play it
};

Log read_log(const fs::path& path) {
    Log out;
    int fd = ::open(wal_of(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return out;
    unsigned char h[32 + 24];
    ssize_t got = ::pread(fd, h, sizeof h, 0);
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular || got < 32) return out;
    const std::uint32_t magic = be32(h);
    if (magic != 0x377f0682 && magic != 0x377f0683) return out;
    out.salts = Salts{be32(h + 16), be32(h + 20)};
    const std::uint32_t page = be32(h + 8);
    // A frame's header repeats the salts of the log it belongs to; frames
    // of an earlier round of the log, not yet overwritten, do not.
    out.frames = got == static_cast<ssize_t>(sizeof h) && st.st_size >= 32 + 24 + static_cast<off_t>(page) &&
                 be32(h + 32 + 8) == out.salts->one && be32(h + 32 + 12) == out.salts->two;
    return out;
}

enum class State { Open, Checkpointing, Closed };

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long ctime_s = 0, ctime_ns = 0;
    dev_t wal_dev = 0;
    ino_t wal_ino = 0;
    std::optional<Salts> salts;
    State state = State::Open;
};

constexpr const char* kMagic = "korvel-wal-stamp";

const char* state_name(State s) {
    return s == State::Open ? "open" : s == State::Checkpointing ? "checkpointing" : "closed";
}

std::optional<Stamp> read_stamp(const fs::path& path) {
    auto text = file_io::read_file(stamp_path(path), 4096, file_io::Links::Refuse);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string magic, state;
    int version = 0, has_salts = 0;
    unsigned long long dev = 0, ino = 0, wal_dev = 0, wal_ino = 0;
    long long size = 0;
    std::uint32_t one = 0, two = 0;
    Stamp s;
    if (!(in >> magic >> version >> dev >> ino >> size >> s.ctime_s >> s.ctime_ns >> wal_dev >> wal_ino >> has_salts >>
          one >> two >> state) ||
        magic != kMagic || version != 1)
        return std::nullopt;
    s.dev = static_cast<dev_t>(dev);
    s.ino = static_cast<ino_t>(ino);
    s.size = static_cast<off_t>(size);
    s.wal_dev = static_cast<dev_t>(wal_dev);
    s.wal_ino = static_cast<ino_t>(wal_ino);
    if (has_salts) s.salts = Salts{one, two};
    if (state == "open")
        s.state = State::Open;
    else if (state == "checkpointing")
        s.state = State::Checkpointing;
    else if (state == "closed")
        s.state = State::Closed;
    else
        return std::nullopt;
    return s;
}

// What is at the path now, as a stamp would record it.
std::optional<Stamp> look(const fs::path& path, State state) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.ctime_s = st.st_ctim.tv_sec;
    s.ctime_ns = st.st_ctim.tv_nsec;
    struct stat wal;
    if (::stat(wal_of(path).c_str(), &wal) == 0 && S_ISREG(wal.st_mode)) {
        s.wal_dev = wal.st_dev;
        s.wal_ino = wal.st_ino;
    }
    s.salts = read_log(path).salts;
    s.state = state;
    return s;
}

struct Entry {
    fs::path path;
    int connections = 0;
    int checkpoints = 0;  // running now
    std::optional<Salts> stamped;
};

std::mutex& registry_mu() {
    static std::mutex mu;
    return mu;
}

// Never erased: a connection's hook keeps a pointer to its entry.
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> r;
    return r;
}

Entry& entry_locked(const fs::path& path) {
    auto [it, _] = registry().try_emplace(path.native());
    it->second.path = path;
    return it->second;
}

// With registry_mu held. A stamp that cannot be written leaves the old one:
// at worst a log of this file is later taken for another's and set aside.
void stamp_locked(Entry& e, State state) {
    if (state == State::Open && e.checkpoints > 0) state = State::Checkpointing;
    auto s = look(e.path, state);
    if (!s) return;
    std::ostringstream out;
    out << kMagic << " 1 " << static_cast<unsigned long long>(s->dev) << ' ' << static_cast<unsigned long long>(s->ino)
        << ' ' << static_cast<long long>(s->size) << ' ' << s->ctime_s << ' ' << s->ctime_ns << ' '
        << static_cast<unsigned long long>(s->wal_dev) << ' ' << static_cast<unsigned long long>(s->wal_ino) << ' '
        << (s->salts ? 1 : 0) << ' ' << (s->salts ? s->salts->one : 0) << ' ' << (s->salts ? s->salts->two : 0) << ' '
        << state_name(state) << '\n';
    if (file_io::write_file_atomic(stamp_path(e.path), out.str())) e.stamped = s->salts;
}

int run_checkpoint(Entry& e, sqlite3* db, const char* name, int mode) {
    {
        std::lock_guard lk(registry_mu());
        ++e.checkpoints;
        stamp_locked(e, State::Checkpointing);
    }
    // Not under the lock: a checkpoint may wait for a writer whose commit
    // is about to stamp.
    int rc = sqlite3_wal_checkpoint_v2(db, name, mode, nullptr, nullptr);
    std::lock_guard lk(registry_mu());
    --e.checkpoints;
    stamp_locked(e, State::Open);
    return rc;
}

int on_commit(void* arg, sqlite3* db, const char* name, int pages) {
    auto* e = static_cast<Entry*>(arg);
    if (pages >= kCheckpointPages) {
        (void)run_checkpoint(*e, db, name, SQLITE_CHECKPOINT_PASSIVE);
        return SQLITE_OK;
    }
    std::lock_guard lk(registry_mu());
    // The log started over (new salts): the stamp names them.
    if (read_log(e->path).salts != e->stamped) stamp_locked(*e, State::Open);
    return SQLITE_OK;
}

}  // namespace

fs::path stamp_path(const fs::path& path) { return fs::path(path.native() + "-stamp"); }

void attach(sqlite3* db, const fs::path& path) {
    Entry* e = nullptr;
    {
        std::lock_guard lk(registry_mu());
        e = &entry_locked(path);
        ++e->connections;
        stamp_locked(*e, State::Open);
    }
    // Replaces the engine's periodic checkpoint, which would not stamp.
    sqlite3_wal_hook(db, on_commit, e);
}

void detach(const fs::path& path, bool stamp) {
    std::lock_guard lk(registry_mu());
    Entry& e = entry_locked(path);
    if (e.connections > 0) --e.connections;
    if (!stamp || e.connections > 0) return;
    struct stat wal;
    const bool no_log = ::stat(wal_of(path).c_str(), &wal) != 0 || wal.st_size == 0;
    stamp_locked(e, no_log ? State::Closed : State::Open);
}

int checkpoint(sqlite3* db, const fs::path& path, int mode) {
    Entry* e = nullptr;
    {
        std::lock_guard lk(registry_mu());
        e = &entry_locked(path);
    }
    return run_checkpoint(*e, db, "main", mode);
}

std::optional<std::string> foreign_log(const fs::path& path) {
    const Log log = read_log(path);
    if (!log.frames) return std::nullopt;
    const auto stamp = read_stamp(path);
    if (!stamp) return std::nullopt;
    const auto now = look(path, State::Open);
    if (!now) return std::nullopt;
    const bool same_file = now->dev == stamp->dev && now->ino == stamp->ino;
    const bool unchanged =
        same_file && now->size == stamp->size && now->ctime_s == stamp->ctime_s && now->ctime_ns == stamp->ctime_ns;
    const bool same_log = now->wal_dev == stamp->wal_dev && now->wal_ino == stamp->wal_ino;
    if (stamp->state == State::Closed) {
        if (unchanged) return "was not written for it: the database was closed with no log, and this log came from elsewhere";
        // The file and a log both put in place since: a pair restored together.
        return std::nullopt;
    }
    if (unchanged || (same_file && stamp->state == State::Checkpointing)) {
        // The log as stamped, or started over once since (its first salt one
        // more), after a checkpoint that left nothing of it in the file.
        const bool ours = !stamp->salts || log.salts == stamp->salts ||
                          (log.salts && log.salts->one == stamp->salts->one + 1);
        if (ours) return std::nullopt;
        return "was not written for it: it is another database's log";
    }
    if (same_log)
        return "was written for the file that was there before: the database was " +
               std::string(same_file ? "copied over" : "replaced (restored or moved in)") + " after the log was written";
    return std::nullopt;
}

}  // namespace korvel::database::wal_stamp
