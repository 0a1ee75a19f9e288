#pragma once
// The page's SQL service: opens the databases named by "sqlite:" addresses
// and applies their migrations at the first opening in a run.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/sql_guard.hpp"
#include "error.hpp"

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

    // The connection of a loaded address, null when it is not loaded. Past
    // its migrations it is the page's: every statement on it is held to
    // the page policy, value limits and bounded string functions of the
    // native store's bridge.
    sqlite3* connection(const std::string& address);

private:
    struct Open {
        sqlite3* db;
        std::unique_ptr<database::SqlGuard> guard;
    };
    std::mutex mu_;
    std::filesystem::path dir_;
    std::map<std::string, Migrate> migrations_;
    std::map<std::string, Open> open_;
};

}  // namespace korvel::shell
