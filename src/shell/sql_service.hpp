#pragma once
// The page's SQL service: opens the databases named by "sqlite:" addresses
// and applies their migrations at the first opening in a run.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"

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

private:
    std::mutex mu_;
    std::filesystem::path dir_;
    std::map<std::string, Migrate> migrations_;
    std::map<std::string, sqlite3*> open_;
};

}  // namespace korvel::shell
