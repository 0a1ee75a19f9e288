#pragma once
// The page's SQL service: opens the databases named by "sqlite:" addresses
// and applies their migrations at the first opening in a run; runs the
// page's select and execute on them, one guarded statement a call.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/file_identity.hpp"
#include "database/sql_guard.hpp"
#include "error.hpp"
#include "json/json_util.hpp"

// The engine's handles, by name only; sqlite3.h is for the sources that call it.
struct sqlite3;

namespace korvel::shell {

class SqlService {
public:
    using Migrate = std::function<Status(sqlite3*)>;

    // `dir` holds the files; `migrations` maps an address to its migrations.
    SqlService(std::filesystem::path dir, std::map<std::string, Migrate> migrations);
    ~SqlService();
    SqlService(const SqlService&) = delete;
    SqlService& operator=(const SqlService&) = delete;

    // Opens (creating when missing) and migrates; a second load of the same
    // address answers it at once.
    Result<std::string> load(const std::string& address);

    // Loads every address; the first failure is returned.
    Status preload(const std::vector<std::string>& addresses);

    // Counts an address as loaded without opening it: its first statement
    // opens and migrates it. For a file another program holds at start,
    // so that the window opens and the page's statements work once it is free.
    void defer(const std::string& address);

    // Before an address is first loaded: its file is opened read-only and
    // never migrated (written by a newer version: it must stay as it is),
    // or not opened at all, its loads failing with `reason`.
    enum class Hold { ReadOnly, Refused };
    void hold(const std::string& address, Hold how, std::string reason = {});

    // The connection of a loaded address, null when it is not loaded. Past
    // its migrations it is the page's: every statement on it is held to
    // the page policy, value limits and bounded string functions of the
    // native store's bridge.
    sqlite3* connection(const std::string& address);

    // One statement of the page on a database it loaded (closed since, or
    // its file removed or replaced at its path: loaded again), under every rule and bound of the store's bridge
    // (sql_bridge.hpp); the errors are the bridge's. Another address fails
    // with "database <address> not loaded". Block: off the main loop.
    // select: the rows, objects from column name to value.
    Result<ojson> select(const std::string& address, const std::string& query, std::vector<ojson> values);
    // execute: {rowsAffected, lastInsertId}; a statement returning rows is
    // refused before it runs.
    Result<ojson> execute(const std::string& address, const std::string& query, std::vector<ojson> values);
    // Closes one loaded database, or all; a statement running on one ends first.
    Status close(const std::optional<std::string>& address);

private:
    struct Open {
        ~Open();
        std::mutex use;  // one statement at a time: the guard is the statement's
        sqlite3* db = nullptr;
        std::unique_ptr<database::SqlGuard> guard;
        std::filesystem::path file;
        database::OpenedFiles opened;  // what `file` named when it was opened
        bool stamped = false;  // its file's log stamp is kept (wal_stamp.hpp)
    };
    Result<std::shared_ptr<Open>> open_locked(const std::string& address);
    Result<std::shared_ptr<Open>> for_statement(const std::string& address);

    std::mutex mu_;
    std::filesystem::path dir_;
    std::map<std::string, Migrate> migrations_;
    std::map<std::string, std::shared_ptr<Open>> open_;
    std::set<std::string> loaded_;  // loaded in this run, open or closed since
    struct Held {
        Hold how;
        std::string reason;
    };
    std::map<std::string, Held> held_;
};

}  // namespace korvel::shell
