// korvel-headless beside a store another program holds, fresh homes each:
//   (a) a Claude Code session written while another process holds a write
//       transaction on korvel.db for about 6 s: the time from the holder
//       letting go to the session's row in the store;
//   (b) the time from starting the host to its first answer (a
//       get_store_notice sent at once) with korvel.db held by an exclusive
//       lock, beside the same with an empty home; and, held, the time from
//       closing its standard input to its exit.
// Prints each round, the median and max, and the load average at the end of
// each figure.
// Usage: held_store_bench [--rounds N] [--busy] [DIR]
//   --busy: four `yes > /dev/null` run beside the measurements
//   DIR: where the homes go (default /tmp)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "database/store.hpp"
#include "headless_home.hpp"
#include "headless_host.hpp"

namespace fs = std::filesystem;
using namespace korvel::bench;

namespace {

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

fs::path db_of(const fs::path& home) { return home / ".config" / "com.korvel.desktop" / "korvel.db"; }

// A home with Claude Code enabled, its project folder, and (`store`) a
// store made and closed.
void make_home(const fs::path& home, bool store) {
    write_text(home / ".korvel" / "providers" / "claude-code.json", provider_json("~/.claude"));
    fs::create_directories(home / ".claude" / "projects" / "-work");
    fs::create_directories(home / "work");
    if (store) {
        fs::create_directories(db_of(home).parent_path());
        korvel::database::Store s;
        if (!s.open(db_of(home))) std::abort();
    }
}

// Another program's connection holding the store.
struct Holder {
    sqlite3* db = nullptr;
    Holder(const fs::path& file, bool exclusive) {
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db,
                     exclusive ? "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE korvel_migrations SET version = version;"
                               : "BEGIN IMMEDIATE;",
                     nullptr, nullptr, nullptr);
    }
    void let_go() {
        if (!db) return;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
    ~Holder() { let_go(); }
};

bool has_session(const fs::path& file, const std::string& id) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 50);
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM agent_sessions WHERE session_id = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return found;
}

// (a) one round: ms from letting go to the row; -1 when never recorded.
double held_write_round(const fs::path& base, int round) {
    auto home = fresh_dir(base.c_str(), "korvel-held-write-");
    if (!home) return -1;
    make_home(*home, true);
    Host host(*home);
    host.start(false);
    if (!wait_for([&] { return host.watchers_started({"Claude Code"}); }, std::chrono::seconds(30))) return -1;
    const std::string id = "9b8a7c6d-0000-4000-8000-0000000000" + std::to_string(10 + round);
    double took = -1;
    {
        Holder holder(db_of(*home), false);
        write_text(*home / ".claude" / "projects" / "-work" / (id + ".jsonl"),
                   "{\"type\":\"user\",\"sessionId\":\"" + id + "\",\"cwd\":\"" + (*home / "work").string() +
                       "\",\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
        std::this_thread::sleep_for(std::chrono::seconds(6));
        holder.let_go();
        auto t0 = std::chrono::steady_clock::now();
        if (wait_for([&] { return has_session(db_of(*home), id); }, std::chrono::seconds(60))) took = ms_since(t0);
    }
    host.close_and_wait();
    fs::remove_all(*home);
    return took;
}

struct StartRound {
    double first_answer = -1, exit = -1;
};

// (b) one round: ms to the first answer, and from closing stdin to exit.
StartRound start_round(const fs::path& base, bool held) {
    StartRound out;
    auto home = fresh_dir(base.c_str(), held ? "korvel-held-start-" : "korvel-empty-start-");
    if (!home) return out;
    if (held) make_home(*home, true);
    std::optional<Holder> holder;
    if (held) holder.emplace(db_of(*home), true);
    int in[2], outp[2];
    if (::pipe(in) != 0 || ::pipe(outp) != 0) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(outp[1], 1);
        ::close(in[1]);
        ::close(outp[0]);
        int err = ::open((*home / "headless.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::setenv("HOME", home->c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*home / ".local" / "share").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        ::execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(outp[1]);
    const std::string req = "{\"id\":1,\"cmd\":\"get_store_notice\",\"args\":{}}\n";
    (void)!::write(in[1], req.data(), req.size());
    std::string got;
    char buf[4096];
    while (ms_since(t0) < 60000) {
        pollfd p{outp[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(outp[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\"id\":1,") != std::string::npos) {
            out.first_answer = ms_since(t0);
            break;
        }
    }
    // Drained meanwhile, so that no write of the host blocks its exit.
    std::thread drain([fd = outp[0]] {
        char b[4096];
        while (::read(fd, b, sizeof b) > 0) {
        }
    });
    auto t1 = std::chrono::steady_clock::now();
    ::close(in[1]);
    while (ms_since(t1) < 60000) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            out.exit = ms_since(t1);
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    drain.join();
    ::close(outp[0]);
    holder.reset();
    fs::remove_all(*home);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool busy = false;
    fs::path base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--busy") busy = true;
        else base = a;
    }
    std::vector<pid_t> spinners;
    if (busy)
        for (int i = 0; i < 4; ++i) {
            pid_t p = ::fork();
            if (p == 0) {
                int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 1);
                ::execlp("yes", "yes", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            spinners.push_back(p);
        }
    std::cout << (busy ? "with four `yes > /dev/null` beside it" : "quiet") << ", " << rounds << " rounds\n";

    std::vector<double> held;
    for (int r = 0; r < rounds; ++r) {
        double t = held_write_round(base, r);
        std::printf("  (a) held ~6 s, let go -> recorded: %.1f ms\n", t);
        if (t >= 0) held.push_back(t);
    }
    std::cout << "(a) let go -> session recorded: " << spread(held, rounds) << " ms; load " << load_average() << "\n";

    std::vector<double> first_held, first_empty, exit_held;
    for (int r = 0; r < rounds; ++r) {
        auto h = start_round(base, true);
        auto e = start_round(base, false);
        std::printf("  (b) first answer: held %.1f ms, empty home %.1f ms; exit while held %.1f ms\n", h.first_answer,
                    e.first_answer, h.exit);
        if (h.first_answer >= 0) first_held.push_back(h.first_answer);
        if (e.first_answer >= 0) first_empty.push_back(e.first_answer);
        if (h.exit >= 0) exit_held.push_back(h.exit);
    }
    std::cout << "(b) first answer, store held by an exclusive lock: " << spread(first_held, rounds)
              << " ms; empty home: " << spread(first_empty, rounds) << " ms; exit while held: "
              << spread(exit_held, rounds) << " ms; load " << load_average() << "\n";

    for (pid_t p : spinners) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    return 0;
}
