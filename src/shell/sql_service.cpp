#include "shell/sql_service.hpp"

#include <sqlite3.h>

#include <system_error>

namespace korvel::shell {

SqlService::SqlService(std::filesystem::path dir, std::map<std::string, Migrate> migrations)
    : dir_(std::move(dir)), migrations_(std::move(migrations)) {}

SqlService::~SqlService() {
    for (auto& [_, o] : open_) sqlite3_close_v2(o.db);
}

Result<std::string> SqlService::load(const std::string& address) {
    std::lock_guard lk(mu_);
    if (open_.count(address)) return address;
    constexpr std::string_view prefix = "sqlite:";
    if (address.rfind(prefix, 0) != 0) return err("Invalid database address: " + address);
    std::string name = address.substr(prefix.size());
    // The address names a file of the application directory, nothing else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return err("Invalid database address: " + address);

    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return err("Failed to create the database directory: " + ec.message());
    std::filesystem::path file = dir_ / name;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return err("Failed to open database " + address + ": " + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    // The same file as the native store: the same journal mode and syncing.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    database::harden_connection(db);
    auto guard = std::make_unique<database::SqlGuard>();
    guard->install(db);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (auto m = migrations_.find(address); m != migrations_.end()) {
        if (auto s = m->second(db); !s) {
            sqlite3_close_v2(db);
            return err("Failed to migrate database " + address + ": " + s.error());
        }
    }
    guard->set_page_only();
    (void)database::apply_page_limits(db);
    if (auto s = guard->bound_functions(db); !s) {
        sqlite3_close_v2(db);
        return err("Failed to open database " + address + ": " + s.error());
    }
    open_[address] = Open{db, std::move(guard)};
    return address;
}

sqlite3* SqlService::connection(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = open_.find(address);
    return it == open_.end() ? nullptr : it->second.db;
}

Status SqlService::preload(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (auto r = load(a); !r) return err(r.error());
    return {};
}

}  // namespace korvel::shell
