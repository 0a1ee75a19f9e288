#pragma once
// What the store tests read of the session database: through a connection
// of their own, through the host, and the copies kept aside beside it.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

namespace korvel::test {

// The session database of a home.
inline fs::path db_file(const TempHome& home) {
    return home.path() / ".config" / "com.korvel.desktop" / "korvel.db";
}

// A home with the store's folder made and Claude Code watching the sessions
// it writes in `projects` for `cwd`.
struct ClaudeHome {
    TempHome home;
    fs::path file = db_file(home), cwd = home.path() / "work", projects = home.path() / ".claude" / "projects" / "-work";
    ClaudeHome() {
        fs::create_directories(file.parent_path());
        fs::create_directories(cwd);
        fs::create_directories(projects);
        enable_provider("claude-code", "~/.claude");
    }
};

// One Claude Code line that opens a session in `cwd`.
inline std::string claude_line(const std::string& id, const fs::path& cwd) {
    return R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
           R"(","timestamp":"2025-03-09T10:00:00.000Z","message":{"role":"user","content":"hello"}})" "\n";
}

// The first column of every row of `text`, each as text, through a
// connection of its own.
inline std::vector<std::string> first_column(const fs::path& file, const std::string& text) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
    char* msg = nullptr;
    int rc = sqlite3_exec(
        db, text.c_str(),
        [](void* o, int, char** v, char**) {
            static_cast<std::vector<std::string>*>(o)->push_back(v[0] ? v[0] : "NULL");
            return 0;
        },
        &out, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << text << ": " << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
    return out;
}

// The session ids the host's store holds, in order; none while it answers
// with an error.
inline std::vector<std::string> recorded_session_ids(Headless& h) {
    auto a = h.request("execute_sql", ojson{{"sql", "SELECT session_id FROM agent_sessions ORDER BY session_id"},
                                            {"params", ojson::array()}});
    std::vector<std::string> ids;
    if (a.value("ok", false))
        for (const auto& r : a["value"]) ids.push_back(r["session_id"].get<std::string>());
    return ids;
}

// The damaged stores kept aside in `dir` (not their journal files), in order.
inline std::vector<fs::path> damaged_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (auto name = e.path().filename().string(); name.rfind("korvel.db.damaged-", 0) == 0 &&
                                                       !name.ends_with("-wal") && !name.ends_with("-shm"))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace korvel::test
