/*
 * Opens SQLite files named by "sqlite:" addresses and runs the page's statements on them. A
 * statement first goes through for_statement, which checks that the address was loaded, drops a
 * connection whose file changed on disk and lets open_locked reopen it. The maps and sets are
 * shared under mu_, while a connection is used under its own mutex, taken after mu_ where both are
 * held. Holds must be set before the first load, since an open connection is returned without
 * looking at them.
 */
#include "shell/sql_service.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "database/sql_bridge.hpp"
#include "database/sqlite_util.hpp"
#include "database/wal_stamp.hpp"

namespace korvel::shell {

SqlService::SqlService(std::filesystem::path dir, std::map<std::string, Migrate> migrations)
    : dir_(std::move(dir)), migrations_(std::move(migrations)) {}

SqlService::~SqlService() = default;

// The body runs before the members are destroyed, so the connection is closed while its guard
// still exists. After for_statement has closed the handle itself, db is null: the close does
// nothing and detach is told so.
SqlService::Open::~Open() {
    sqlite3_close_v2(db);
    if (stamped) database::wal_stamp::detach(file, db != nullptr);
}

Result<std::string> SqlService::load(const std::string& address) {
    std::lock_guard lk(mu_);
    auto opened = open_locked(address);
    if (!opened) return std::move(opened).take_error();
    return address;
}

Result<std::shared_ptr<SqlService::Open>> SqlService::open_locked(const std::string& address) {
    // The caller holds mu_. An address already open is answered here, before its name is parsed or
    // a hold looked up.
    if (auto it = open_.find(address); it != open_.end()) return it->second;
    constexpr std::string_view prefix = "sqlite:";
    if (address.rfind(prefix, 0) != 0) return err("Invalid database address: " + address);
    // "sqlite:app.db" leaves "app.db"; "sqlite:a/b.db" is refused for its slash, and a NUL because
    // c_str() would end the file name there.
    std::string name = address.substr(prefix.size());
    // The address names a file of the application directory, nothing else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return err("Invalid database address: " + address);

    const Held* held = nullptr;
    if (auto h = held_.find(address); h != held_.end()) held = &h->second;
    if (held && held->how == Hold::Refused) return err(held->reason);
    const bool read_only = held && held->how == Hold::ReadOnly;

    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return err("Failed to create the database directory: " + ec.message());
    std::filesystem::path file = dir_ / name;
    // Held until return, so migrations and stamping are covered too. It is declared before the
    // connection, so a failed opening also closes its connection under this lock.
    std::lock_guard opening(database::store_open_mutex());
    auto open = std::make_shared<Open>();
    int rc = sqlite3_open_v2(file.c_str(), &open->db,
                             (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                 SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    sqlite3* db = open->db;
    // SQLite usually hands back a handle even when opening fails. The early return destroys the
    // Open, which closes it.
    if (rc != SQLITE_OK) return err("Failed to open database " + address + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    // The engine falls back to reading a file it may not write; kept, that
    // connection would fail every write for the run. Not loaded: a later
    // load opens it again, once it is writable.
    if (!read_only && sqlite3_db_readonly(db, "main") == 1)
        return err("Failed to open database " + address + ": the file is read-only");
    // Opening waits only briefly for another program's lock: a held file is
    // tried again at the next statement, and must not hold the start.
    sqlite3_busy_timeout(db, 250);
    // The same file as the native store: the same journal mode and syncing.
    if (!read_only) sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    database::harden_connection(db);
    open->guard = std::make_unique<database::SqlGuard>();
    open->guard->install(db);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // Runs at every opening, also after a close or a replaced file, so a migration must accept a
    // database it has already migrated. It comes before set_page_only, and a failure leaves
    // nothing registered, so the next load starts over.
    if (auto m = migrations_.find(address); m != migrations_.end() && !read_only) {
        if (auto s = m->second(db); !s) return err("Failed to migrate database " + address + ": " + s.error());
    }
    // From here a statement waits up to 5 s for a lock, where the opening and its migrations
    // waited 250 ms.
    sqlite3_busy_timeout(db, 5000);
    open->guard->set_page_only();
    (void)database::apply_page_limits(db);
    if (auto s = open->guard->bound_functions(db); !s)
        return err("Failed to open database " + address + ": " + s.error());
    open->file = file;
    open->opened = database::opened_files(file);
    // stamped is set only after attach, so the destructor detaches only what was attached.
    if (!read_only) {
        database::wal_stamp::attach(db, file);
        open->stamped = true;
    }
    // Registered last: an opening that failed earlier leaves both open_ and loaded_ as they were.
    open_[address] = open;
    loaded_.insert(address);
    return open;
}

void SqlService::hold(const std::string& address, Hold how, std::string reason) {
    std::lock_guard lk(mu_);
    held_[address] = Held{how, std::move(reason)};
}

// The pointer is borrowed: the Open keeps ownership, and closing the address or replacing its file
// ends it. A deferred address gives null until its first statement.
sqlite3* SqlService::connection(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = open_.find(address);
    return it == open_.end() ? nullptr : it->second->db;
}

Status SqlService::preload(const std::vector<std::string>& addresses) {
    // Stops at the first failure; databases opened before it stay open.
    for (const auto& a : addresses)
        if (auto r = load(a); !r) return err(r.error());
    return {};
}

void SqlService::defer(const std::string& address) {
    std::lock_guard lk(mu_);
    // The address is not checked here, so a malformed one fails at its first statement.
    loaded_.insert(address);
}

Result<std::shared_ptr<SqlService::Open>> SqlService::for_statement(const std::string& address) {
    std::lock_guard lk(mu_);
    if (!loaded_.count(address)) return err("database " + address + " not loaded");
    if (auto it = open_.find(address); it != open_.end() && !database::still_at_path(it->second->file, it->second->opened)) {
        // The file was removed or replaced (a restore, a sync tool): nothing
        // more goes into the old one, and its log never reaches the new one.
        std::shared_ptr<Open> old = std::move(it->second);
        open_.erase(it);
        // Waits for a running statement while mu_ is held, so other calls on the service wait too.
        std::lock_guard use(old->use);
        database::close_detached(old->file, old->opened, old->db, nullptr);
        old->db = nullptr;
    }
    return open_locked(address);
}

Result<ojson> SqlService::select(const std::string& address, const std::string& query, std::vector<ojson> values) {
    auto open = for_statement(address);
    if (!open) return std::move(open).take_error();
    // mu_ is already released, so a long statement does not hold up other databases. The shared
    // pointer outlives this lock on its mutex.
    std::lock_guard use((*open)->use);
    auto out = database::run_page_sql((*open)->db, *(*open)->guard, query, std::move(values), database::PageMode::Query);
    if (!out) return std::move(out).take_error();
    // No rows give an empty array, not null.
    ojson rows = ojson::array();
    for (auto& r : out->rows) rows.push_back(std::move(r));
    return rows;
}

Result<ojson> SqlService::execute(const std::string& address, const std::string& query, std::vector<ojson> values) {
    auto open = for_statement(address);
    if (!open) return std::move(open).take_error();
    std::lock_guard use((*open)->use);
    auto out =
        database::run_page_sql((*open)->db, *(*open)->guard, query, std::move(values), database::PageMode::Execute);
    if (!out) return std::move(out).take_error();
    ojson answer = ojson::object();
    answer["rowsAffected"] = out->rows_affected;
    answer["lastInsertId"] = out->last_insert_id;
    return answer;
}

Status SqlService::close(const std::optional<std::string>& address) {
    // Declared outside the locked block, so the last references are dropped, and connections
    // closed, after mu_ is released.
    std::vector<std::shared_ptr<Open>> closing;
    {
        std::lock_guard lk(mu_);
        if (address) {
            // loaded_ keeps the address after a close: closing it twice succeeds, and a later
            // statement reopens it.
            if (!loaded_.count(*address)) return err("database " + *address + " not loaded");
            if (auto it = open_.find(*address); it != open_.end()) {
                closing.push_back(std::move(it->second));
                open_.erase(it);
            }
        } else {
            for (auto& [_, o] : open_) closing.push_back(std::move(o));
            open_.clear();
        }
    }
    // A statement still running holds its connection, which closes after it.
    return {};
}

}  // namespace korvel::shell
