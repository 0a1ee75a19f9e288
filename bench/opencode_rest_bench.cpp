// CPU at rest with a large OpenCode history: a storage tree of `messages`
// messages (one part folder each, 100 messages a session) last written an
// hour ago is made in a fresh home, korvel-headless starts with OpenCode
// enabled, and once its start-up work is done (the catch-up's line, then
// two 10 s spans within 1 % of a core; at most 15 minutes), the CPU it uses over `seconds` with nothing written is
// printed as a share of one core, beside the same for a tree of a tenth
// the size, with the host's anonymous memory then: at rest neither must
// grow with the history.
// Usage: opencode_rest_bench [messages=20000] [seconds=30] [korvel-headless]

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"

namespace fs = std::filesystem;
using namespace korvel::bench;
using json = nlohmann::json;

namespace {

void put(const fs::path& p, const json& o) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << o.dump();
}

// Sets every folder's and file's times an hour back, deepest first.
void age(const fs::path& root) {
    const std::time_t then = std::time(nullptr) - 3600;
    timespec times[2] = {{then, 0}, {then, 0}};
    std::vector<fs::path> all;
    for (auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
    for (auto it = all.rbegin(); it != all.rend(); ++it) ::utimensat(AT_FDCWD, it->c_str(), times, 0);
    ::utimensat(AT_FDCWD, root.c_str(), times, 0);
}

void make_tree(const fs::path& storage, const fs::path& work, int messages) {
    const fs::path wt = work / "project";
    fs::create_directories(wt);
    put(storage / "project" / "prj0.json",
        {{"id", "prj0"}, {"worktree", wt.string()}, {"vcs", "git"},
         {"time", {{"created", 1700000000000}, {"updated", 1700000000000}}}});
    std::int64_t t = 1700000000000;
    const int per_session = 100;
    for (int m = 0; m < messages; ++m, t += 1000) {
        const std::string sid = "ses" + std::to_string(m / per_session);
        if (m % per_session == 0)
            put(storage / "session" / "prj0" / (sid + ".json"),
                {{"id", sid}, {"projectID", "prj0"}, {"title", "bench"}, {"time", {{"created", t}, {"updated", t}}}});
        const std::string mid = "msg" + std::to_string(m);
        put(storage / "message" / sid / (mid + ".json"),
            {{"id", mid}, {"role", m % 2 ? "assistant" : "user"}, {"sessionID", sid}, {"time", {{"created", t}}}});
        put(storage / "part" / mid / (mid + "p0.json"),
            {{"id", mid + "p0"}, {"messageID", mid}, {"sessionID", sid}, {"type", "text"}, {"text", "hello"},
             {"time", {{"start", t}, {"end", t + 500}}}});
    }
    age(storage);
}

// The process's user and system time, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

struct Rest {
    double cpu = -1;  // share of one core, negative when the host did not settle
    long anonymous_kb = -1;
};

// What the host uses over `seconds` at rest.
Rest at_rest(int messages, int seconds) {
    auto dir = fresh_dir(nullptr, "korvel-opencode-rest-");
    if (!dir) return {};
    const fs::path home = *dir;
    const fs::path tool = home / "opencode-home";
    make_tree(tool / "storage", home / "work", messages);
    write_text(home / ".korvel" / "providers" / "opencode.json", provider_json(tool.string()));
    Host host(home);
    host.start(false);
    const long hz = ::sysconf(_SC_CLK_TCK);
    // Settled: the catch-up handed the history on, and the CPU used over
    // the last 10 s is within 1 % of a core of the 10 s before (a host at
    // rest need not be at zero).
    std::vector<long> ticks{cpu_ticks(host.pid)};
    bool settled = false;
    for (int waited = 0; !settled && waited < 900; ++waited) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ticks.push_back(cpu_ticks(host.pid));
        if (ticks.size() <= 20 || host.err_text().find("handed for recording") == std::string::npos) continue;
        const long last = ticks.back() - ticks[ticks.size() - 11];
        const long before = ticks[ticks.size() - 11] - ticks[ticks.size() - 21];
        settled = std::labs(last - before) < hz / 10;
    }
    if (!settled) {
        std::fprintf(stderr, "host did not settle\n");
        fs::remove_all(home);
        return {};
    }
    const long before = cpu_ticks(host.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = cpu_ticks(host.pid);
    const double wall = ms_since(t0) / 1000.0;
    const long anon = anonymous_kb(host.pid);
    host.close_and_wait();
    fs::remove_all(home);
    return {100.0 * static_cast<double>(after - before) / static_cast<double>(hz) / wall, anon};
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    // Another build's korvel-headless (KORVEL_BENCH_HEADLESS does the same).
    if (argc > 3) ::setenv("KORVEL_BENCH_HEADLESS", argv[3], 1);
    const Rest small = at_rest(messages / 10, seconds);
    const Rest large = at_rest(messages, seconds);
    std::printf("OpenCode history at rest, %d s each\n", seconds);
    std::printf("  %6d messages: %6.2f %% of a core, anonymous %6ld KiB\n", messages / 10, small.cpu,
                small.anonymous_kb);
    std::printf("  %6d messages: %6.2f %% of a core, anonymous %6ld KiB\n", messages, large.cpu, large.anonymous_kb);
    return small.cpu < 0 || large.cpu < 0 ? 1 : 0;
}
