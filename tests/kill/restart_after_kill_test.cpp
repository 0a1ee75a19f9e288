// korvel-headless killed with SIGKILL at random moments while it records
// sessions and saves settings: every restart finds an intact database,
// settings files that read whole, no temporary file of ours, and records
// every session file written before the kill.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "providers/registry.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "util/file_io.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

struct DbState {
    std::string integrity;  // the first row of integrity_check
    std::set<std::string> recorded;
};

DbState read_db(const fs::path& db_path) {
    DbState out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out.integrity = std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : "?");
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 10'000);
    auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            out.integrity = std::string("cannot prepare: ") + sqlite3_errmsg(db);
            return;
        }
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
    };
    each("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
        if (out.integrity.empty()) out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    });
    each("SELECT session_id FROM agent_sessions WHERE provider = 'claude-code'", [&](sqlite3_stmt* st) {
        out.recorded.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    });
    sqlite3_close(db);
    return out;
}

// Temporary files of the atomic writer in the directories it writes to.
std::vector<std::string> temp_files(const fs::path& korvel) {
    std::vector<std::string> out;
    for (const auto& dir : {korvel, korvel / "providers", korvel / "providers" / "copilot"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (file_io::is_temp_name(it->path().filename().string())) out.push_back(it->path().string());
    }
    return out;
}

// Every settings file reads whole as its record; the texts of what failed.
std::vector<std::string> unreadable_settings(const fs::path& korvel) {
    std::vector<std::string> bad;
    auto check = [&](const fs::path& p, bool provider) {
        if (!fs::exists(p)) return;
        auto v = parse_json_strict(read_file(p));
        bool ok = v && (provider ? provider_config_from_json(*v).ok() : korvel_config_from_json(*v).ok());
        if (!ok) bad.push_back(p.string() + ": " + read_file(p));
    };
    check(korvel / "config.json", false);
    for (const auto& p : providers::provider_registry())
        check(korvel / "providers" / (std::string(p.facts->id_text) + ".json"), true);
    return bad;
}

std::string session_lines(const std::string& id, const fs::path& cwd, int n) {
    std::string out;
    for (int i = 0; i < 2; ++i) {
        char ts[32];
        std::snprintf(ts, sizeof ts, "2025-03-09T10:%02d:%02d.000Z", n / 60 % 60, n % 60 + i);
        out += R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() + R"(","timestamp":")" + ts +
               R"(","message":{"role":"user","content":"line )" + std::to_string(i) + "\"}}\n";
    }
    return out;
}

}  // namespace

TEST(RestartAfterKill, EveryRestartFindsAnIntactStoreAndWholeSettings) {
    TempHome home;
    const fs::path work = home.path() / "work" / "alpha";
    const fs::path project = home.path() / ".claude" / "projects" / "-work-alpha";
    const fs::path db_path = home.path() / ".config" / "com.korvel.desktop" / "korvel.db";
    fs::create_directories(work);
    fs::create_directories(project);
    enable_provider("claude-code", "~/.claude");

    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> written;
    std::size_t temp_left_by_kills = 0, saves_answered = 0;
    constexpr int kKills = 10;

    for (int round = 0; round <= kKills; ++round) {
        Headless h(home.path());
        // Start-up is over once the first request is answered.
        auto first = h.request("load_config_command");
        ASSERT_EQ(first["ok"], true) << first.dump() << h.stderr_text();
        if (round > 0) {
            DbState db = read_db(db_path);
            EXPECT_EQ(db.integrity, "ok") << "after kill " << round;
            // The killed run's own log is played, never taken for another's.
            EXPECT_TRUE(h.request("get_store_notice")["value"].is_null()) << "after kill " << round;
            EXPECT_EQ(temp_files(home.korvel()), std::vector<std::string>{}) << "after kill " << round;
            EXPECT_EQ(unreadable_settings(home.korvel()), std::vector<std::string>{}) << "after kill " << round;
            // Every session file written so far is recorded once the
            // catch-up has run: those the killed run had not recorded yet
            // included.
            std::vector<std::string> missing;
            EXPECT_TRUE(wait_until(
                [&] {
                    DbState now = read_db(db_path);
                    missing.clear();
                    for (const auto& id : written)
                        if (!now.recorded.count(id)) missing.push_back(id);
                    return missing.empty();
                },
                std::chrono::seconds(120)))
                << "after kill " << round << ": " << missing.size() << " of " << written.size()
                << " session files not recorded, the first " << missing.front();
        }
        if (round == kKills) break;
        ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
            << h.stderr_text();

        // The kill lands at a random moment while the loop below keeps the
        // host writing sessions and settings.
        std::atomic<bool> killed{false};
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 1500)(rng));
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            ::kill(h.pid(), SIGKILL);
            killed = true;
        });
        for (int i = 0; !killed; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "5d3c2a10-0000-4000-8000-%012zu", written.size());
            write_file(project / (std::string(id) + ".jsonl"), session_lines(id, work, static_cast<int>(written.size())));
            written.push_back(id);

            const std::string tag = std::to_string(round) + "-" + std::to_string(i);
            ojson cfg = {{"apiKey", "k-" + tag}, {"serverUrl", "http://127.0.0.1:9/" + tag}};
            h.send_raw(dump_compact(ojson{{"id", "c" + tag}, {"cmd", "save_config_command"}, {"args", {{"config", cfg}}}}));
            ojson pcfg = {{"enabled", false},          {"homeDirectory", "~/.codex-" + tag}, {"projectSelection", "ALL"},
                          {"selectedProjects", ojson::array({tag})}, {"lastScanned", nullptr},         {"syncMode", "Nothing"}};
            h.send_raw(dump_compact(ojson{{"id", "p" + tag},
                                          {"cmd", "save_provider_config_command"},
                                          {"args", {{"providerId", "codex"}, {"config", pcfg}}}}));
            // At most one pair in flight; the answer or the kill ends the wait.
            while (!killed)
                if (auto a = h.wait_answer_with_id("p" + tag, std::chrono::milliseconds(50))) {
                    EXPECT_EQ((*a)["ok"], true) << a->dump();
                    ++saves_answered;
                    break;
                }
        }
        killer.join();
        EXPECT_EQ(h.wait_exit(), 128 + SIGKILL);
        // Settings read whole at any moment, even before start-up tidies up.
        EXPECT_EQ(unreadable_settings(home.korvel()), std::vector<std::string>{}) << "kill " << round + 1;
        temp_left_by_kills += temp_files(home.korvel()).size();
    }
    std::printf("%zu session files written, %zu settings saves answered, %zu temporary files left by kills\n",
                written.size(), saves_answered, temp_left_by_kills);
    EXPECT_GT(saves_answered, 0u);
}
