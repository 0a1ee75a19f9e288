// Recording beside huge session files, through korvel-headless. Two hosts
// in one run, each with the five providers' watchers running, five rounds
// each:
//   - floor: a small new session of each provider, nothing else;
//   - loaded: first the three Claude Code session files that once stalled
//     all recording (3 GiB with a hole between its first and last line, one
//     ending in 64 MiB of NUL bytes, one whose first line is 300 MB long),
//     then at once the same small sessions.
// Prints the delay from writing the small sessions until each is in the
// database (Codex and OpenCode are polled every 2 s, so theirs spread over
// the interval in both hosts), how long the big files took and what they
// were recorded with, the host's peak resident memory, and how long the
// host takes to end once its standard input is closed (the loaded host
// right after one more round of big files was written).
// Usage: big_file_bench [DIR]   (DIR: where the homes go, default /tmp;
//                                 about 400 MB of disk, sparse files)

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"
#include "providers/gemini_code/identity.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace korvel::bench;

namespace {

std::string claude_line(const std::string& cwd, int sec) {
    return "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2025-03-09T10:00:" + (sec < 10 ? "0" : "") +
           std::to_string(sec) + ".000Z\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n";
}

struct Layout {
    fs::path home, work, claude, codex_day, copilot, gemini_chats, opencode;
    explicit Layout(const fs::path& h)
        : home(h),
          work(h / "work" / "proj"),
          claude(h / ".claude" / "projects" / "-work-proj"),
          codex_day(h / ".codex" / "sessions" / "2025" / "03" / "09"),
          copilot(h / ".copilot" / "history-session-state"),
          gemini_chats(h / ".gemini" / "tmp" / korvel::providers::gemini_code::sha256_hex(work.string()) / "chats"),
          opencode(h / ".local" / "share" / "opencode" / "storage") {}

    void prepare() const {
        for (const auto& d : {work, claude, codex_day, copilot, gemini_chats}) fs::create_directories(d);
        write_text(home / ".codex" / "config.toml", "[projects.\"" + work.string() + "\"]\n");
        write_text(opencode / "project" / "p1.json", "{\"id\":\"p1\",\"worktree\":\"" + work.string() + "\",\"time\":{}}");
        for (auto [id, dir] : std::vector<std::pair<const char*, const char*>>{{"claude-code", "~/.claude"},
                                                                             {"codex", "~/.codex"},
                                                                             {"github-copilot", "~/.copilot"},
                                                                             {"gemini-code", "~/.gemini"},
                                                                             {"opencode", "~/.local/share/opencode"}})
            write_text(home / ".korvel" / "providers" / (std::string(id) + ".json"), provider_json(dir));
    }
};

// One small new session per provider; each check tells whether it is recorded.
std::vector<std::pair<std::string, std::function<bool(Db&)>>> write_small_sessions(const Layout& l, const std::string& tag) {
    std::vector<std::pair<std::string, std::function<bool(Db&)>>> out;
    auto has = [](const std::string& id) {
        return [id](Db& db) { return !db.rows("SELECT 1 FROM agent_sessions WHERE session_id = ?", id).empty(); };
    };
    const std::string cwd = l.work.string();

    std::string claude_id = "5d3c2a10-0000-4000-8000-000000" + tag;
    write_text(l.claude / (claude_id + ".jsonl"), claude_line(cwd, 0) + claude_line(cwd, 5));
    out.emplace_back("claude-code", has(claude_id));

    std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-000000" + tag;
    write_text(l.codex_day / ("rollout-2025-03-09T11-00-00-" + codex_id + ".jsonl"),
               "{\"timestamp\":\"2025-03-09T11:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + codex_id +
                   "\",\"timestamp\":\"2025-03-09T11:00:00.000Z\",\"cwd\":\"" + cwd + "\"}}\n");
    out.emplace_back("codex", has(codex_id));

    write_text(l.copilot / ("session_" + tag + ".json"),
               "{\"sessionId\":\"copilot-" + tag + "\",\"startTime\":\"2026-12-01T09:15:00Z\",\"chatMessages\":[],"
               "\"timeline\":[{\"type\":\"copilot\",\"timestamp\":\"2026-12-01T09:15:01Z\",\"id\":\"t0\",\"text\":\"hi\"}]}");
    out.emplace_back("github-copilot", [](Db& db) {
        return !db.rows("SELECT 1 FROM agent_sessions WHERE provider = 'github-copilot'").empty();
    });

    std::string gemini_id = "session-2025-03-09T10-00-" + tag;
    write_text(l.gemini_chats / (gemini_id + ".json"),
               "{\"sessionId\":\"7c1e2d3f-0000-4000-8000-000000" + tag + "\",\"projectHash\":\"" +
                   l.gemini_chats.parent_path().filename().string() +
                   "\",\"startTime\":\"2025-03-09T10:00:00.000Z\",\"lastUpdated\":\"2025-03-09T10:00:07.500Z\","
                   "\"messages\":[{\"id\":\"m1\",\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"type\":\"user\","
                   "\"content\":\"hello\"}]}");
    out.emplace_back("gemini-code", has(gemini_id));

    std::string oc_id = "ses_" + tag, msg = "msg_" + tag;
    write_text(l.opencode / "session" / "p1" / (oc_id + ".json"),
               "{\"id\":\"" + oc_id + "\",\"projectID\":\"p1\",\"time\":{}}");
    write_text(l.opencode / "message" / oc_id / (msg + ".json"),
               "{\"id\":\"" + msg + "\",\"role\":\"user\",\"sessionID\":\"" + oc_id + "\",\"time\":{\"created\":1700000001000}}");
    write_text(l.opencode / "part" / msg / "prt_1.json",
               "{\"id\":\"prt_1\",\"type\":\"text\",\"messageID\":\"" + msg + "\",\"sessionID\":\"" + oc_id +
                   "\",\"text\":\"hello\",\"time\":{\"start\":1700000001000}}");
    out.emplace_back("opencode", has(oc_id));
    return out;
}

// The three files that once stalled every provider; their session ids
// (the big files' recording delays count from the start of their writing).
std::vector<std::string> write_big_files(const Layout& l, const std::string& tag) {
    const std::string cwd = l.work.string();
    std::vector<std::string> ids;
    auto path = [&](int n) {
        ids.push_back("b16f11e5-0000-4000-8000-0000000000" + tag + std::to_string(n));
        return l.claude / (ids.back() + ".jsonl");
    };
    // A first and a last line, 3 GiB of hole between.
    {
        std::string first = claude_line(cwd, 1), last = claude_line(cwd, 9);
        int fd = ::open(path(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const off_t size = off_t(3) << 30;
        if (::pwrite(fd, first.data(), first.size(), 0) < 0 ||
            ::pwrite(fd, last.data(), last.size(), size - static_cast<off_t>(last.size())) < 0)
            std::perror("sparse file");
        ::close(fd);
    }
    // Lines, then 64 MiB of NUL bytes written out, as a crash while writing leaves.
    {
        std::ofstream f(path(2), std::ios::binary);
        f << claude_line(cwd, 1) << claude_line(cwd, 8);
        std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) f << zeros;
    }
    // A 300 MB first line, then ordinary lines.
    {
        std::ofstream f(path(3), std::ios::binary);
        f << "{\"type\":\"summary\",\"timestamp\":\"2025-03-09T09:00:00.000Z\",\"text\":\"";
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 300; ++i) f << block;
        f << "\"}\n" << claude_line(cwd, 2) << claude_line(cwd, 7);
    }
    return ids;
}

struct Run {
    std::map<std::string, std::vector<double>> delay_ms;  // per provider, one per round
    std::map<int, std::vector<double>> big_ms;            // per big file kind, one per round
    long peak_rss_kb = 0;
    double exit_ms = -1;
};

const char* const kBigKinds[] = {"3 GiB sparse", "64 MiB NUL tail", "300 MB line"};

Run run_host(const fs::path& root, const std::string& name, bool loaded, int rounds) {
    Run r;
    Layout l(root / name);
    l.prepare();
    Host host(l.home);
    host.start();
    Db db(l.home / ".config" / "com.korvel.desktop" / "korvel.db");
    bool started = wait_for(
        [&] { return host.watchers_started({"Claude Code", "Codex", "GitHub Copilot", "Gemini Code", "OpenCode"}); },
        60s);
    if (!started) {
        std::fprintf(stderr, "%s: watchers did not start\n%s\n", name.c_str(), host.err_text().c_str());
        std::exit(1);
    }
    for (int round = 0; round < rounds; ++round) {
        const std::string tag = std::to_string(round);
        std::vector<std::string> big;
        auto big_t0 = Clock::now();
        if (loaded) big = write_big_files(l, tag);
        auto t0 = Clock::now();
        auto checks = write_small_sessions(l, "0000" + std::string(loaded ? "b" : "a") + tag);
        std::map<std::string, bool> done;
        std::vector<bool> big_done(big.size());
        wait_for(
            [&] {
                bool all = true;
                for (auto& [provider, check] : checks) {
                    if (!done[provider] && check(db)) {
                        done[provider] = true;
                        r.delay_ms[provider].push_back(ms_since(t0));
                    }
                    all = all && done[provider];
                }
                for (std::size_t i = 0; i < big.size(); ++i) {
                    if (!big_done[i]) {
                        auto rows = db.rows("SELECT session_end_time, duration_ms, cwd FROM agent_sessions WHERE session_id = ?",
                                            big[i]);
                        if (!rows.empty() && rows[0][0] != "NULL") {
                            big_done[i] = true;
                            r.big_ms[static_cast<int>(i)].push_back(ms_since(big_t0));
                            if (round == 0)
                                std::printf("  %-16s recorded with duration %s ms, cwd %s\n", kBigKinds[i], rows[0][1].c_str(),
                                            rows[0][2] == l.work.string() ? "as written" : rows[0][2].c_str());
                        }
                    }
                    all = all && big_done[i];
                }
                return all;
            },
            60s);
        std::error_code ec;
        for (const auto& id : big) fs::remove(l.claude / (id + ".jsonl"), ec);
    }
    // Closing stdin while a fresh round of big files is being handled.
    if (loaded) write_big_files(l, "f");
    r.exit_ms = host.close_and_wait();
    r.peak_rss_kb = host.max_rss_kb;
    if (loaded) {
        std::ifstream f(l.home / ".korvel" / "logs" / "claude-code.log");
        std::string line;
        int skipped = 0, background = 0;
        while (std::getline(f, line)) {
            if (line.find("Skipped lines longer than") != std::string::npos) ++skipped;
            if (line.find("needs a long read") != std::string::npos) ++background;
        }
        std::printf("  claude-code log: %d long-line warnings, %d hand-offs to the background readers\n", skipped,
                    background);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    auto made = fresh_dir(argc > 1 ? argv[1] : nullptr, "korvel-big-bench");
    if (!made) return 1;
    const fs::path root = *made;
    const int rounds = 5;
    std::printf("floor host (no big files), %d rounds:\n", rounds);
    Run floor = run_host(root, "floor", false, rounds);
    std::printf("loaded host (3 GiB sparse, 64 MiB NUL tail, 300 MB line, written each round), %d rounds:\n", rounds);
    Run loaded = run_host(root, "loaded", true, rounds);

    std::printf("\ndelay until recorded, ms (median / max of %d rounds)\n", rounds);
    std::printf("%-18s %16s %16s\n", "small session", "floor", "beside big files");
    for (const char* p : {"claude-code", "codex", "github-copilot", "gemini-code", "opencode"})
        std::printf("%-18s %16s %16s\n", p, spread(floor.delay_ms[p], rounds).c_str(),
                    spread(loaded.delay_ms[p], rounds).c_str());
    for (int i = 0; i < 3; ++i)
        std::printf("%-18s %16s %16s\n", kBigKinds[i], "", spread(loaded.big_ms[i], rounds).c_str());
    std::printf("%-18s %16.1f %16.1f\n", "peak RSS, MiB", floor.peak_rss_kb / 1024.0, loaded.peak_rss_kb / 1024.0);
    std::printf("%-18s %16.0f %16.0f\n", "exit after EOF, ms", floor.exit_ms, loaded.exit_ms);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
