#include "database/store.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <vector>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "database/migrations.hpp"
#include "database/sql_guard.hpp"
#include "database/store_file.hpp"
#include "database/sqlite_util.hpp"
#include "database/wal_stamp.hpp"
#include "logging.hpp"
#include "settings.hpp"
#include "util/file_io.hpp"

namespace korvel::database {
// The native connection's wait for another program's lock: up to `budget`,
// in short sleeps, so that a program closing meanwhile (stop_waiting) is
// never held by it for more than one of them.
struct BusyWait {
    const std::atomic<bool>* no_wait;
    std::chrono::milliseconds budget;
    std::chrono::steady_clock::time_point since;
};

namespace {

int busy_wait(void* arg, int attempt) {
    auto* b = static_cast<BusyWait*>(arg);
    if (b->no_wait->load(std::memory_order_acquire)) return 0;
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0) b->since = now;
    if (now - b->since >= b->budget) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 2 : 20));
    return 1;
}

struct Opened {
    sqlite3* db;
    std::unique_ptr<SqlGuard> guard;
};

// The file opened with extended result codes; closed again on failure.
Result<sqlite3*> open_file(const fs::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = engine_error(db, rc);
        sqlite3_close(db);
        return err(engine_code(rc), msg);
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

bool folder_read_only(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0;
}

// The engine reports a log or index it could not make or grow on a full
// disk as a bare I/O error; with less room than that left, the disk it was.
bool disk_full(const fs::path& path) {
    constexpr std::uint64_t kRoomToOpen = 256 * 1024;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct statvfs st {};
    return ::statvfs(dir.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < kRoomToOpen;
}

// A file that cannot be written, told by where the fault is: a folder that
// cannot be written (a read-only mount, say) takes its file along with it.
std::string read_only_cause(const fs::path& path) { return folder_read_only(path) ? kFolderReadOnly : kFileReadOnly; }

Result<Opened> open_connection(const fs::path& path, BusyWait* busy) {
    auto opened = open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return std::move(opened).take_error();
    sqlite3* db = *opened;
    auto fail_code = [&](ErrorCode code, const std::string& msg) -> Result<Opened> {
        sqlite3_close(db);
        return err(code, msg);
    };
    // Kept with the engine's kind: a busy or read-only file is tried again.
    auto fail = [&](const Status& s) { return fail_code(s.code(), s.error()); };
    sqlite3_busy_handler(db, busy_wait, busy);
    // A file the engine could open only for reading would fail every write.
    if (sqlite3_db_readonly(db, "main") == 1) return fail_code(ErrorCode::Io, read_only_cause(path));
    // WAL: a commit is one append to the log, synced at checkpoints only
    // (NORMAL), instead of a rollback journal synced on every commit. The
    // mode is kept in the file, so the window's connection uses it too.
    if (auto s = exec_sql(db, "PRAGMA journal_mode = WAL"); !s) return fail(s);
    if (auto s = exec_sql(db, "PRAGMA synchronous = NORMAL"); !s) return fail(s);
    // The page's SQL has its own connection; this one is hardened all the
    // same (no native statement needs what that takes away), and its guard
    // holds only statements run in a page scope.
    harden_connection(db);
    auto guard = std::make_unique<SqlGuard>();
    guard->install(db);
    if (auto s = exec_sql(db, "PRAGMA foreign_keys = ON"); !s) return fail(s);
    // The headless host has no SQL service of its own to migrate the file.
    if (auto s = apply_migrations(db); !s) return fail(s);
    return Opened{db, std::move(guard)};
}

// The interface's connection to the file open_connection has migrated.
Result<Opened> open_bridge_connection(const fs::path& path) {
    auto opened = open_file(path, SQLITE_OPEN_READWRITE);
    if (!opened) return std::move(opened).take_error();
    sqlite3* db = *opened;
    auto fail = [&](const std::string& msg) -> Result<Opened> {
        sqlite3_close(db);
        return err(msg);
    };
    // Waiting for a native write is the call's own time.
    sqlite3_busy_timeout(db, static_cast<int>(kPageTimeLimit.count()));
    if (auto s = exec_sql(db, "PRAGMA synchronous = NORMAL"); !s) return fail(s.error());
    if (auto s = exec_sql(db, "PRAGMA foreign_keys = ON"); !s) return fail(s.error());
    harden_connection(db);
    auto guard = std::make_unique<SqlGuard>();
    guard->install(db);
    if (auto s = guard->bound_functions(db); !s) return fail(s.error());
    return Opened{db, std::move(guard)};
}

}  // namespace

Result<fs::path> database_path() {
    auto dir = Paths::current().data_dir();
    if (!dir) return err(ErrorCode::NotFound, "Invalid path: app_data");
    return *dir / "korvel.db";
}

DbLock::DbLock(Store& store, std::unique_lock<std::mutex> lk)
    : store_(&store), lk_(std::move(lk)), exceptions_at_entry_(std::uncaught_exceptions()) {}

DbLock::DbLock(DbLock&& o) noexcept
    : store_(o.store_), lk_(std::move(o.lk_)), exceptions_at_entry_(o.exceptions_at_entry_) {}

DbLock::~DbLock() {
    if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) store_->poisoned_ = true;
}

sqlite3* DbLock::db() const { return store_->db_; }

sqlite3* BridgeLock::db() const { return store_->bridge_db_; }

SqlGuard& BridgeLock::guard() const { return *store_->bridge_guard_; }

Store::Store(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

Store::~Store() {
    std::lock_guard bridge_lk(bridge_mu_);
    std::lock_guard lk(mu_);
    close_locked();
}

void Store::listen_for_damage(bool on) {
    if (!opened_.file) return;
    if (!on) {
        set_damage_listener(opened_.file->dev, opened_.file->ino, {});
        return;
    }
    // Shared: a report under way when the store goes still has it.
    set_damage_listener(opened_.file->dev, opened_.file->ino,
                        [damage = damage_](const std::string& cause) { damage->report(cause); });
}

void Store::Damage::report(const std::string& cause) {
    std::function<void()> tell;
    {
        std::lock_guard lk(mu);
        if (cause_) return;
        cause_ = cause;
        seen_.store(true, std::memory_order_release);
        tell = on_damaged;
    }
    if (tell) tell();
}

std::optional<std::string> Store::Damage::take() {
    std::lock_guard lk(mu);
    if (!cause_ || taken_) return std::nullopt;
    taken_ = true;
    return cause_;
}

void Store::Damage::reset() {
    std::lock_guard lk(mu);
    cause_.reset();
    taken_ = false;
    seen_.store(false, std::memory_order_release);
}

std::optional<std::string> Store::take_damage() { return damage_->take(); }

void Store::close_damaged() { close(); }

void Store::close() {
    std::lock_guard bridge_lk(bridge_mu_);
    std::lock_guard lk(mu_);
    close_and_forget_locked();
}

void Store::close_and_forget_locked() {
    close_locked();
    guard_.reset();
    bridge_guard_.reset();
    busy_.reset();
    opened_ = {};
    open_.store(false, std::memory_order_release);
}

namespace {

// A descriptor of this process open on the file `id` (the engine's own,
// found by what it names), opened anew for reading; -1 when none is.
int reopen_open_file(const FileIdentity& id) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        struct stat st;
        if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino)
            continue;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

// Whether the two descriptors hold the same bytes.
bool same_bytes(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t at = 0; at < sa.st_size;) {
        ssize_t n = ::pread(a, x.data(), x.size(), at);
        if (n <= 0 || ::pread(b, y.data(), static_cast<std::size_t>(n), at) != n ||
            std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

}  // namespace

bool Store::follow_move_locked() {
    struct stat link;
    if (::lstat(path_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || !opened_.file) return false;
    std::error_code ec;
    const fs::path target = fs::canonical(path_, ec);
    if (ec) return false;
    // A log beside the copy would be played over what is written into it.
    struct stat log;
    if (::stat((target.native() + "-wal").c_str(), &log) == 0 && log.st_size > 0) return false;
    int old_fd = reopen_open_file(*opened_.file);
    if (old_fd < 0) return false;
    file_io::Fd old(old_fd);
    int copy_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (copy_fd < 0) return false;
    file_io::Fd copy(copy_fd);
    // The copy is the file as it was when it was moved: what the log holds
    // was written for it.
    if (!same_bytes(old.get(), copy.get())) return false;
    sqlite3_busy_timeout(db_, 0);
    if (wal_stamp::checkpoint(db_, path_, SQLITE_CHECKPOINT_TRUNCATE) != SQLITE_OK) return false;
    auto s = file_io::write_file_atomic(target, [&](int out) -> Status {
        std::vector<char> buf(1 << 20);
        for (off_t at = 0;;) {
            ssize_t n = ::pread(old.get(), buf.data(), buf.size(), at);
            if (n < 0) return err(ErrorCode::Io, "cannot read the moved store: " + errno_text(errno));
            if (n == 0) return {};
            if (int e = file_io::write_fully(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); e != 0)
                return err(ErrorCode::Io, "cannot write the moved store: " + errno_text(e));
            at += n;
        }
    });
    if (!s)
        (void)logging::log_provider_event("database", "WARN",
                                          "⚠ The session database was moved, and what it held could not be written "
                                          "into the moved file: " + s.error());
    return s.ok();
}

void Store::close_locked() {
    if (!db_) return;
    listen_for_damage(false);
    if (replaced_.load(std::memory_order_acquire) || !still_at_path(path_, opened_)) {
        close_detached(path_, opened_, bridge_db_, db_);
        wal_stamp::detach(path_, false);
        wal_stamp::detach(path_, false);
    } else {
        if (bridge_db_) sqlite3_close_v2(bridge_db_);
        wal_stamp::detach(path_);
        sqlite3_close_v2(db_);
        wal_stamp::detach(path_);
    }
    bridge_db_ = nullptr;
    db_ = nullptr;
}

bool Store::still_ours_locked() {
    if (!db_) return true;
    if (replaced_.load(std::memory_order_acquire)) return false;
    if (still_at_path(path_, opened_)) return true;
    if (!replaced_.exchange(true, std::memory_order_acq_rel) && on_replaced_) on_replaced_();
    return false;
}

bool Store::file_replaced() {
    std::lock_guard lk(mu_);
    return !still_ours_locked();
}

void Store::set_on_replaced(std::function<void()> f) {
    {
        std::lock_guard lk(damage_->mu);
        damage_->on_damaged = f;
    }
    std::lock_guard lk(mu_);
    on_replaced_ = std::move(f);
}

std::optional<Store::Lost> Store::detach_replaced() {
    std::lock_guard bridge_lk(bridge_mu_);
    std::lock_guard lk(mu_);
    if (!db_ || still_ours_locked()) return std::nullopt;
    // One look decides: a link made between two looks would otherwise make
    // a path seen empty count as replaced, and the move go unfollowed.
    const bool present = identity_of(path_).has_value();
    const bool moved = present && follow_move_locked();
    close_and_forget_locked();
    replaced_.store(false, std::memory_order_release);
    if (moved) return Lost::Moved;
    return present ? Lost::Replaced : Lost::Removed;
}

Result<BridgeLock> Store::lock_bridge_connection() {
    std::unique_lock lk(bridge_mu_);
    {
        // A poisoned store serves nobody, the interface included.
        std::lock_guard native(mu_);
        if (poisoned_ || !db_ || !still_ours_locked() || damage_->seen()) return err(kNoConnection);
    }
    if (!bridge_db_) return err(kNoConnection);
    return BridgeLock(*this, std::move(lk));
}

Result<DbLock> Store::lock_connection() {
    std::unique_lock lk(mu_);
    if (poisoned_) return err(kNoConnection);
    return DbLock(*this, std::move(lk));
}

Result<DbLock> Store::get_db_connection() {
    std::unique_lock lk(mu_);
    for (int attempt = 1; poisoned_; ++attempt) {
        if (attempt == 3) return err(kNoConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lk.unlock();
        lk.lock();
    }
    return DbLock(*this, std::move(lk));
}

Result<DbLock> Store::lock_open_connection() {
    auto lk = lock_connection();
    if (lk && (!lk->db() || !still_ours_locked() || damage_->seen())) return err(kNoConnection);
    return lk;
}

Result<DbLock> Store::get_open_connection() {
    auto lk = get_db_connection();
    if (lk && (!lk->db() || !still_ours_locked() || damage_->seen())) return err(kNoConnection);
    return lk;
}

Status Store::open(const fs::path& path, std::chrono::milliseconds wait) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(errno_code(ec.value()), "Invalid path: " + path.parent_path().string());
    // A file that is there but cannot be written is not opened at all: the
    // engine would make its log and index, with the file's own mode, and a
    // user could not write those once the file itself can be written.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return err(ErrorCode::Io, read_only_cause(path));
    const auto before = identity_of(path);
    auto busy = std::make_unique<BusyWait>(BusyWait{&no_wait_, wait, {}});
    std::unique_lock opening(store_open_mutex());
    auto opened = open_connection(path, busy.get());
    // A folder that cannot be written, or a full disk, fails in the engine as a log it cannot make.
    if (!opened && opened.code() == ErrorCode::Io && folder_read_only(path)) return err(ErrorCode::Io, kFolderReadOnly);
    if (!opened && opened.code() == ErrorCode::Io && disk_full(path))
        return err(ErrorCode::NoSpace, "the disk is full (" + opened.error() + ")");
    if (!opened) return std::move(opened).take_error();
    busy->budget = kBusyWait;
    auto bridge = open_bridge_connection(path);
    opening.unlock();
    if (!bridge) {
        sqlite3_close(opened->db);
        return std::move(bridge).take_error();
    }
    // A log or its index that this process cannot write (left by another
    // program, or made with the file's mode while the file was read-only) is
    // opened read-only by the engine, and every write would fail as
    // read-only while the connection lasts. Refused instead: the next
    // attempt's look at the file sets the index (and an empty log) aside
    // once no one else has it open and its folder can be written. A log that
    // holds frames is needed to read the file, and stays.
    if (auto unwritable = unwritable_log_files(path); !unwritable.empty()) {
        sqlite3_close(bridge->db);
        sqlite3_close(opened->db);
        if (folder_read_only(path)) return err(ErrorCode::Io, kFolderReadOnly);
        return err(ErrorCode::Io, "the file beside it, " + path.filename().string() + unwritable.front() +
                                      ", cannot be written");
    }
    // Both connections have read the file in WAL mode: its log is there.
    OpenedFiles files = opened_files(path);
    if (!files.file || (before && files.file != before)) {
        // Replaced while it opened: what the connections hold may be either.
        close_detached(path, files, bridge->db, opened->db);
        return err(ErrorCode::Busy, "the file was replaced while it was opened");
    }

    std::unique_lock bridge_lk(bridge_mu_);
    std::unique_lock lk(mu_);
    if (poisoned_) {
        sqlite3_close(bridge->db);
        sqlite3_close(opened->db);
        return err(kNoConnection);
    }
    if (db_) (void)still_ours_locked();
    close_locked();
    // Stamped only now: the file's earlier connections are closed.
    wal_stamp::attach(bridge->db, path);
    wal_stamp::attach(opened->db, path);
    bridge_db_ = bridge->db;
    bridge_guard_ = std::move(bridge->guard);
    db_ = opened->db;
    opened_ = files;
    replaced_.store(false, std::memory_order_release);
    guard_ = std::move(opened->guard);
    busy_ = std::move(busy);
    path_ = path;
    damage_->reset();
    listen_for_damage(true);
    open_.store(true, std::memory_order_release);
    (void)logging::log_provider_event("database", "INFO", "✓ Database connection established at " + logging::quoted(path.string()));
    return {};
}

Status init_database(Store& store) {
    auto path = database_path();
    if (!path) return std::move(path).take_error();
    return store.open(*path);
}

void Store::set_app_handle(AppHandle handle) {
    std::lock_guard lk(handle_mu_);
    if (handle_poisoned_) return;
    handle_ = std::move(handle);
}

bool Store::emit_store_event(const std::string& event, const std::string& id) {
    std::lock_guard lk(handle_mu_);
    if (handle_poisoned_ || !handle_) return false;
    try {
        (void)handle_->emit(event, ojson(id));
    } catch (...) {
        // The emitter broke mid-call: stop using it, as a poisoned lock would.
        handle_poisoned_ = true;
    }
    return true;
}

fs::path Store::path() const {
    std::lock_guard lk(mu_);
    return path_;
}

void Store::stop_waiting() { no_wait_.store(true, std::memory_order_release); }

Status Store::probe_write() {
    auto lk = lock_open_connection();
    if (!lk) return err(ErrorCode::Unavailable, lk.error());
    Transaction txn(lk->db());
    KORVEL_TRY(txn.begin());
    KORVEL_TRY(exec_sql(lk->db(), "UPDATE korvel_migrations SET version = version "
                                  "WHERE version = (SELECT max(version) FROM korvel_migrations)"));
    return txn.commit();
}

Status Store::checkpoint() {
    auto lk = lock_open_connection();
    if (!lk) return err(ErrorCode::Unavailable, lk.error());
    int rc = wal_stamp::checkpoint(lk->db(), path_, SQLITE_CHECKPOINT_TRUNCATE);
    if (rc != SQLITE_OK) return err(engine_code(rc), engine_error(lk->db(), rc));
    return {};
}

void Store::set_closed_cause(std::string cause) {
    std::lock_guard lk(notice_mu_);
    closed_cause_ = std::move(cause);
}

std::string Store::closed_cause() const {
    std::lock_guard lk(notice_mu_);
    return closed_cause_;
}

void Store::set_notice(ojson notice) {
    std::lock_guard lk(notice_mu_);
    notice_ = notice.is_null() ? nullptr : std::make_shared<const ojson>(std::move(notice));
}

ojson Store::notice() const {
    std::lock_guard lk(notice_mu_);
    return notice_ ? *notice_ : ojson(nullptr);
}

std::int64_t Store::now_millis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(clock_->now().time_since_epoch()).count();
}

}  // namespace korvel::database
