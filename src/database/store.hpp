#pragma once
// The session database as one object: its connection, the lock every store
// operation takes, the interface's own connection to the same file, and the
// application handle the store announces its changes through. A Store
// without a connection answers every operation with kNoConnection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/file_identity.hpp"
#include "emitter.hpp"
#include "error.hpp"
#include "util/clock.hpp"

// The engine's handles, by name only; sqlite3.h is for the sources that call it.
struct sqlite3;

namespace korvel::database {

namespace fs = std::filesystem;

// Shown by every store operation while no connection is open.
inline constexpr const char* kNoConnection = "Database not initialized";
inline constexpr const char* kNoRows = "Query returned no rows";
// How long a native statement waits for another program's lock.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

// $XDG_CONFIG_HOME (when absolute) or ~/.config, then
// com.korvel.desktop/korvel.db. Fails with "Invalid path: app_data" when no
// configuration directory can be found.
Result<fs::path> database_path();

class Store;
class SqlGuard;
struct BusyWait;

// The connection mutex, held. A holder that leaves by an exception marks the
// store poisoned for the rest of its life.
class DbLock {
public:
    DbLock(DbLock&& o) noexcept;
    DbLock& operator=(DbLock&&) = delete;
    ~DbLock();
    // Null while no connection is open.
    sqlite3* db() const;

private:
    friend class Store;
    DbLock(Store& store, std::unique_lock<std::mutex> lk);
    Store* store_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_at_entry_;
};

// The interface's connection (sql_bridge.hpp), held. Native store
// operations never wait for it: the file is in WAL mode, so its reads do not
// block their writes, and its writes are bounded like the rest of a call.
class BridgeLock {
public:
    BridgeLock(BridgeLock&&) noexcept = default;
    sqlite3* db() const;
    // The connection's authorizer and bounded functions.
    SqlGuard& guard() const;

private:
    friend class Store;
    BridgeLock(Store& store, std::unique_lock<std::mutex> lk) : store_(&store), lk_(std::move(lk)) {}
    Store* store_;
    std::unique_lock<std::mutex> lk_;
};

class Store {
public:
    // Rows are stamped with `clock`'s time; the system's when null.
    explicit Store(std::shared_ptr<const Clock> clock = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the database at `path` (creating it and its directory when
    // missing), brings its schema up to date and makes it this store's
    // connection, replacing any earlier one. A file that another program
    // holds fails (Busy) after `wait` at most: a start that must not be
    // held waits briefly and retries later.
    Status open(const fs::path& path, std::chrono::milliseconds wait = kBusyWait);

    // The file opened last; empty while none is.
    fs::path path() const;

    // From now on no statement waits for another program's lock: each
    // fails at once (Busy), so a closing program never waits for it.
    void stop_waiting();
    bool waits_stopped() const { return no_wait_.load(std::memory_order_acquire); }

    // A write that changes nothing but goes to the file as every write
    // does: whether the store takes writes now.
    Status probe_write();

    // Copies the write-ahead log into the file and empties it, as a program
    // that is closing does: a connection another part of the program keeps
    // open to the end would otherwise leave the log behind, megabytes of it.
    Status checkpoint();

    // Closes both connections, as a program that ends does; the store
    // answers kNoConnection from then on, until open() again.
    void close();

    // Where store events go from now on.
    void set_app_handle(AppHandle handle);

    // Takes the mutex; a poisoned store fails with kNoConnection at once.
    Result<DbLock> lock_connection();
    // Takes the mutex; a poisoned store is retried twice, 100 ms apart
    // (sleeping while holding it), before failing with kNoConnection.
    Result<DbLock> get_db_connection();
    // Both, and then fails with kNoConnection when no connection is open.
    Result<DbLock> lock_open_connection();
    Result<DbLock> get_open_connection();
    // The interface's connection; fails with kNoConnection as
    // lock_open_connection does. Waits only for another interface call.
    Result<BridgeLock> lock_bridge_connection();

    // Sends one store event (payload: the id as a JSON string) when a handle
    // is set. Call it while holding the connection. Returns false when
    // nothing was sent because there is no usable handle; emit failures
    // count as sent.
    bool emit_store_event(const std::string& event, const std::string& id);

    // The clock's now as epoch milliseconds: what rows are stamped with.
    std::int64_t now_millis() const;

    // Whether a connection was opened: while not, nothing is recorded.
    bool is_open() const { return open_.load(std::memory_order_acquire); }

    // The file at the path is no longer the one opened (removed, or
    // replaced by a rename): seen by every lock of a connection (and so by
    // every write) and by file_replaced(). From then on every lock fails
    // with kNoConnection and nothing more is written to the old file, until
    // detach_replaced() has closed it.
    bool file_replaced();
    // Told (on the thread that saw it) when a lock finds the file replaced:
    // whoever watches the store detaches it soon. Set before use.
    void set_on_replaced(std::function<void()> f);
    // When the file was replaced: closes both connections so that nothing of
    // theirs reaches what is at the path now (file_identity.hpp) and leaves
    // the store closed for open() again. Returns whether the file was
    // removed (nothing at the path) or replaced; nothing when the store was
    // not open or its file is still its own.
    // Moved: the path is now a link to a copy of the file as it was (moved
    // to another folder or disk, a link left in its place); everything the
    // old file and its log held was written into the copy, which open()
    // then follows.
    enum class Lost { Removed, Replaced, Moved };
    std::optional<Lost> detach_replaced();

    // A statement found the file damaged (its connections or another
    // connection of this program to the same file): from then on every lock
    // fails with kNoConnection, and the watcher told by set_on_replaced is
    // woken. Returns the engine's message once, when that happened.
    std::optional<std::string> take_damage();
    // Closes both connections of a store found damaged, leaving it closed
    // for open() again, once the file is set aside.
    void close_damaged();

    // What the window is told about the store at start (store_file.hpp);
    // null when there is nothing to tell.
    void set_notice(ojson notice);
    ojson notice() const;
    // Why the store is closed, in words that finish "could not be
    // opened (...)"; empty while open or not yet told.
    void set_closed_cause(std::string cause);
    std::string closed_cause() const;

private:
    std::shared_ptr<const Clock> clock_;
    friend class DbLock;
    friend class BridgeLock;
    // Taken before mu_ when both are held.
    std::mutex bridge_mu_;
    sqlite3* bridge_db_ = nullptr;             // guarded by bridge_mu_
    std::unique_ptr<SqlGuard> bridge_guard_;  // bridge_db_'s; guarded by bridge_mu_
    mutable std::mutex mu_;
    sqlite3* db_ = nullptr;  // guarded by mu_
    std::unique_ptr<SqlGuard> guard_;  // db_'s; guarded by mu_
    std::unique_ptr<BusyWait> busy_;   // db_'s busy handler's state; guarded by mu_
    bool poisoned_ = false;  // guarded by mu_
    OpenedFiles opened_;      // db_'s file; guarded by mu_
    std::atomic<bool> replaced_{false};
    std::function<void()> on_replaced_;
    // A statement's report of damage; with its own mutex, as it may come
    // from a thread that holds mu_ or from one that does not.
    struct Damage {
        std::mutex mu;
        std::function<void()> on_damaged;  // guarded by mu
        void report(const std::string& cause);
        std::optional<std::string> take();
        void reset();
        bool seen() const { return seen_.load(std::memory_order_acquire); }

    private:
        std::optional<std::string> cause_;  // guarded by mu
        bool taken_ = false;                // guarded by mu
        std::atomic<bool> seen_{false};
    };
    std::shared_ptr<Damage> damage_ = std::make_shared<Damage>();
    void listen_for_damage(bool on);  // for opened_.file, with mu_ held
    // Whether the file at path_ is still db_'s; with mu_ held. Tells
    // on_replaced_ when it first is not.
    bool still_ours_locked();
    // Closes both connections (detached from the file when it is no longer
    // at the path), with both mutexes held.
    void close_locked();
    // And leaves the store closed for open() again.
    void close_and_forget_locked();
    // With both mutexes held, before anything is checkpointed: when the path
    // is a link to a copy of db_'s file as it is, writes everything db_ has
    // (its log checkpointed) into that copy. Returns whether it did.
    bool follow_move_locked();

    std::atomic<bool> open_{false};
    std::atomic<bool> no_wait_{false};
    fs::path path_;  // guarded by mu_
    mutable std::mutex notice_mu_;
    std::shared_ptr<const ojson> notice_;  // guarded by notice_mu_; null: none
    std::string closed_cause_;             // guarded by notice_mu_

    std::mutex handle_mu_;
    AppHandle handle_;             // guarded by handle_mu_
    bool handle_poisoned_ = false;  // guarded by handle_mu_
};

// Opens the store at database_path(): what both hosts do at start.
Status init_database(Store& store);

}  // namespace korvel::database
