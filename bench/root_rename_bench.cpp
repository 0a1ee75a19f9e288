// A tool's folder moved aside and replaced by a fresh one (a common reset of
// a broken install), through korvel-headless with the five providers'
// watchers running. Each round, for every provider at once:
//   - floor: a new session written into the folder as it is;
//   - moved: `mv ~/.<tool> ~/.<tool>.old`, a fresh folder, a new session in it.
// Prints the delay from writing until each session is in the database
// (median / max over the rounds; Codex and OpenCode are polled every 2 s, so
// theirs spread over the interval in both columns), and the lines the
// provider logs hold afterwards: one WARN (lost) and one INFO (followed
// again) per move is the aim.
// Usage: root_rename_bench [DIR] [ROUNDS]   (DIR: where the home goes, default /tmp)

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"
#include "providers/gemini_code/identity.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

struct Tool {
    const char* provider;
    const char* folder;  // below the home, as the settings name it after "~/"
};
const Tool kTools[] = {{"claude-code", ".claude"},
                       {"codex", ".codex"},
                       {"github-copilot", ".copilot"},
                       {"gemini-code", ".gemini"},
                       {"opencode", ".local/share/opencode"}};

struct Layout {
    fs::path home, work;
    explicit Layout(const fs::path& h) : home(h), work(h / "work" / "proj") {}
    fs::path claude() const { return home / ".claude" / "projects" / "-work-proj"; }
    fs::path codex_day() const { return home / ".codex" / "sessions" / "2025" / "03" / "09"; }
    fs::path copilot() const { return home / ".copilot" / "history-session-state"; }
    fs::path gemini_chats() const {
        return home / ".gemini" / "tmp" / korvel::providers::gemini_code::sha256_hex(work.string()) / "chats";
    }
    fs::path opencode() const { return home / ".local" / "share" / "opencode" / "storage"; }

    // What a tool's folder holds when the tool has run once in the project.
    void fresh_folder(const std::string& provider) const {
        if (provider == "claude-code") fs::create_directories(claude());
        if (provider == "codex") {
            fs::create_directories(codex_day());
            write_text(home / ".codex" / "config.toml", "[projects.\"" + work.string() + "\"]\n");
        }
        if (provider == "github-copilot") fs::create_directories(copilot());
        if (provider == "gemini-code") fs::create_directories(gemini_chats());
        if (provider == "opencode")
            write_text(opencode() / "project" / "p1.json",
                       "{\"id\":\"p1\",\"worktree\":\"" + work.string() + "\",\"time\":{}}");
    }
    void prepare() const {
        fs::create_directories(work);
        for (const auto& t : kTools) {
            fresh_folder(t.provider);
            write_text(home / ".korvel" / "providers" / (std::string(t.provider) + ".json"),
                       provider_json(std::string("~/") + t.folder));
        }
    }
};

// A new session of one provider; the check tells whether it is recorded.
std::function<bool(Db&)> write_session(const Layout& l, const std::string& provider, const std::string& tag) {
    auto has = [](const std::string& id) {
        return [id](Db& db) { return db.count("SELECT COUNT(*) FROM agent_sessions WHERE session_id = ?", id) > 0; };
    };
    const std::string cwd = l.work.string();
    if (provider == "claude-code") {
        std::string id = "5d3c2a10-0000-4000-8000-000000" + tag;
        std::string line = "{\"type\":\"user\",\"cwd\":\"" + cwd +
                           "\",\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
        write_text(l.claude() / (id + ".jsonl"), line);
        return has(id);
    }
    if (provider == "codex") {
        std::string id = "0199a1b2-c3d4-7e5f-8a9b-000000" + tag;
        write_text(l.codex_day() / ("rollout-2025-03-09T11-00-00-" + id + ".jsonl"),
                   "{\"timestamp\":\"2025-03-09T11:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
                       "\",\"timestamp\":\"2025-03-09T11:00:00.000Z\",\"cwd\":\"" + cwd + "\"}}\n");
        return has(id);
    }
    if (provider == "github-copilot") {
        // Recorded under a fresh snapshot id: one row more than before.
        Db probe(l.home / ".config" / "com.korvel.desktop" / "korvel.db");
        const std::string q = "SELECT COUNT(*) FROM agent_sessions WHERE provider = 'github-copilot'";
        int before = probe.count(q);
        write_text(l.copilot() / ("session_" + tag + ".json"),
                   "{\"sessionId\":\"copilot-" + tag + "\",\"startTime\":\"2026-12-01T09:15:00Z\",\"chatMessages\":[],"
                   "\"timeline\":[{\"type\":\"copilot\",\"timestamp\":\"2026-12-01T09:15:01Z\",\"id\":\"t0\",\"text\":\"hi\"}]}");
        return [q, before](Db& db) { return db.count(q) > before; };
    }
    if (provider == "gemini-code") {
        std::string id = "session-2025-03-09T10-00-" + tag;
        write_text(l.gemini_chats() / (id + ".json"),
                   "{\"sessionId\":\"7c1e2d3f-0000-4000-8000-000000" + tag + "\",\"projectHash\":\"" +
                       l.gemini_chats().parent_path().filename().string() +
                       "\",\"startTime\":\"2025-03-09T10:00:00.000Z\",\"lastUpdated\":\"2025-03-09T10:00:07.500Z\","
                       "\"messages\":[{\"id\":\"m1\",\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"type\":\"user\","
                       "\"content\":\"hello\"}]}");
        return has(id);
    }
    std::string id = "ses_" + tag, msg = "msg_" + tag;
    write_text(l.opencode() / "session" / "p1" / (id + ".json"), "{\"id\":\"" + id + "\",\"projectID\":\"p1\",\"time\":{}}");
    write_text(l.opencode() / "message" / id / (msg + ".json"),
               "{\"id\":\"" + msg + "\",\"role\":\"user\",\"sessionID\":\"" + id + "\",\"time\":{\"created\":1700000001000}}");
    write_text(l.opencode() / "part" / msg / "prt_1.json",
               "{\"id\":\"prt_1\",\"type\":\"text\",\"messageID\":\"" + msg + "\",\"sessionID\":\"" + id +
                   "\",\"text\":\"hello\",\"time\":{\"start\":1700000001000}}");
    return has(id);
}

using Delays = std::map<std::string, std::vector<double>>;

// Writes, for every provider, what `before_write` prepares, then a session;
// records each provider's delay until its session is in the database.
void measure(const Layout& l, Db& db, const std::string& tag, const std::function<void(const Tool&)>& before_write,
             Delays& out) {
    auto t0 = Clock::now();
    std::map<std::string, std::function<bool(Db&)>> checks;
    for (const auto& t : kTools) {
        before_write(t);
        checks[t.provider] = write_session(l, t.provider, tag);
    }
    wait_for(
        [&] {
            for (auto it = checks.begin(); it != checks.end();) {
                if (it->second(db)) {
                    out[it->first].push_back(ms_since(t0));
                    it = checks.erase(it);
                } else {
                    ++it;
                }
            }
            return checks.empty();
        },
        30s);
}

int count_log(const fs::path& log, const std::string& level, const std::string& text) {
    std::ifstream f(log);
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        if (line.find(text) != std::string::npos && line.find(level) != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto made = fresh_dir(argc > 1 ? argv[1] : nullptr, "korvel-rename-bench");
    if (!made) return 1;
    const fs::path root = *made;
    Layout l(root / "home");
    l.prepare();
    Delays floor, moved;
    {
        Host host(l.home);
        host.start(false);
        Db db(l.home / ".config" / "com.korvel.desktop" / "korvel.db");
        bool started = wait_for(
            [&] { return host.watchers_started({"Claude Code", "Codex", "GitHub Copilot", "Gemini Code", "OpenCode"}); },
            60s);
        if (!started) {
            std::fprintf(stderr, "watchers did not start\n%s\n", host.err_text().c_str());
            return 1;
        }
        for (int round = 0; round < rounds; ++round) {
            measure(l, db, "0000a" + std::to_string(round), [](const Tool&) {}, floor);
            measure(
                l, db, "0000b" + std::to_string(round),
                [&](const Tool& t) {
                    const fs::path folder = l.home / t.folder;
                    fs::path aside = folder.string() + ".old" + std::to_string(round);
                    fs::rename(folder, aside);
                    l.fresh_folder(t.provider);
                },
                moved);
        }
    }

    std::printf("tool folder moved aside and replaced, %d rounds, delay until recorded, ms (median / max)\n", rounds);
    std::printf("%-16s %16s %16s %12s %12s\n", "provider", "floor", "after the move", "WARN lost", "INFO back");
    for (const auto& t : kTools) {
        const fs::path log = l.home / ".korvel" / "logs" / (std::string(t.provider) + ".log");
        std::printf("%-16s %16s %16s %12d %12d\n", t.provider, spread(floor[t.provider], rounds).c_str(),
                    spread(moved[t.provider], rounds).c_str(),
                    count_log(log, "WARN", "Watched directory is gone"),
                    count_log(log, "INFO", "Watched directory is back"));
    }
    std::printf("(aim: every session after a move within 3000 ms; one WARN and one INFO per move, %d each)\n", rounds);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
