// Anonymous memory of korvel-headless while one provider's sessions keep
// growing: K sessions each get a new message (OpenCode: a message file and
// its parts in a folder of its own) or a new timeline entry (Copilot: the
// whole document rewritten) at a steady rate. The host's anonymous memory
// (smaps_rollup) is sampled every 10 s; after the warm-up the slope is
// printed in MiB/h and in bytes per message, then once more after a rest
// with nothing written.
// Usage: steady_writes_bench [opencode|copilot] [minutes=3] [sessions=10]
//                            [per_second=1] [warmup_s=60] [rest_s=30]
// KORVEL_BENCH_HOST_ENV="K=V K=V" is set in the host's environment: e.g.
//   KORVEL_BENCH_HOST_ENV="LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so DUMP_HEAPTRACK_OUTPUT=/tmp/h.raw"
// then /usr/lib/heaptrack/libexec/heaptrack_interpret < /tmp/h.raw | zstd > h.zst; heaptrack_print h.zst
// shows what the host's allocations still held at its end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"

namespace fs = std::filesystem;
using namespace korvel::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Least-squares slope of (seconds, KiB) in MiB per hour.
double slope_mib_per_h(const std::vector<std::pair<double, long>>& s) {
    // One sample, or none, gives no line to fit, so the slope is 0.
    if (s.size() < 2) return 0;
    double n = double(s.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : s) {
        sx += x;
        sy += double(y);
        sxx += x * x;
        sxy += x * double(y);
    }
    // d is zero when all samples share one time, which would make the division below meaningless.
    // Example: (0 s, 1000 KiB) and (10 s, 1010 KiB) give d = 2*100 - 10*10 = 100 and a numerator
    // of 2*10100 - 10*2010 = 100, so 1 KiB/s, which times 3600 / 1024 is about 3.5 MiB/h.
    double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 3600.0 / 1024.0;
}

// What main needs from a provider: prepare() once, before the host starts, then step() with rising
// numbers. The numbers must not repeat, since the writers build message and entry ids from them.
struct Writer {
    virtual ~Writer() = default;
    virtual void prepare(const fs::path& home, int sessions) = 0;
    // One new message of every session; `step` counts from 0.
    virtual void step(int sessions, long step) = 0;
    // provider() is compared with the provider column of agent_sessions; watcher() is the name
    // waited for before the first write. The two spellings differ, so neither can stand in for the
    // other.
    virtual std::string provider() const = 0;
    virtual const char* watcher() const = 0;
};

// Adds three new files per session and step and rewrites none, so the number of files and part
// folders grows while each file stays small.
struct OpenCodeWriter : Writer {
    fs::path storage;
    void prepare(const fs::path& home, int sessions) override {
        storage = home / ".local" / "share" / "opencode" / "storage";
        fs::path work = home / "work" / "proj";
        fs::create_directories(work);
        write_text(storage / "project" / "p1.json", "{\"id\":\"p1\",\"worktree\":\"" + work.string() + "\",\"time\":{}}");
        // The session files are in place before the host starts; step() adds only messages and
        // parts below them.
        for (int s = 0; s < sessions; ++s)
            write_text(storage / "session" / "p1" / ("ses_" + std::to_string(s) + ".json"),
                       "{\"id\":\"ses_" + std::to_string(s) + "\",\"projectID\":\"p1\",\"title\":\"bench\",\"time\":{}}");
        write_text(home / ".korvel" / "providers" / "opencode.json", provider_json("~/.local/share/opencode"));
    }
    void step(int sessions, long n) override {
        // Message times lie 1000 ms apart per step whatever the real rate is: step 2 is stamped
        // 1700000002000.
        const std::string t = std::to_string(1700000000000LL + n * 1000);
        for (int s = 0; s < sessions; ++s) {
            const std::string sid = "ses_" + std::to_string(s);
            // Session and step together keep the id unique: session 3 at step 7 writes msg_3_7,
            // and its parts get a folder of that name.
            const std::string mid = "msg_" + std::to_string(s) + "_" + std::to_string(n);
            write_text(storage / "message" / sid / (mid + ".json"),
                       "{\"id\":\"" + mid + "\",\"role\":\"" + (n % 2 ? "assistant" : "user") + "\",\"sessionID\":\"" +
                           sid + "\",\"time\":{\"created\":" + t + "}}");
            // Ends in a comma, so each part below goes on with its own fields and closes the
            // object itself.
            const std::string head = "{\"messageID\":\"" + mid + "\",\"sessionID\":\"" + sid + "\",";
            write_text(storage / "part" / mid / "prt_1.json",
                       head + "\"id\":\"prt_1\",\"type\":\"text\",\"text\":\"" + std::string(300, 't') +
                           "\",\"time\":{\"start\":" + t + "}}");
            write_text(storage / "part" / mid / "prt_2.json",
                       head + "\"id\":\"prt_2\",\"type\":\"step-finish\",\"tokens\":{\"input\":100,\"output\":20},"
                              "\"cost\":0.001}");
        }
    }
    std::string provider() const override { return "opencode"; }
    const char* watcher() const override { return "OpenCode"; }
};

// Keeps every entry in memory because each step writes the whole document again: the file grows by
// one entry a step, and so does the amount written per step.
struct CopilotWriter : Writer {
    fs::path dir, work;
    std::vector<std::string> timelines;  // each session's entries so far, joined
    void prepare(const fs::path& home, int sessions) override {
        dir = home / ".copilot" / "history-session-state";
        work = home / "work" / "proj";
        fs::create_directories(dir);
        fs::create_directories(work);
        // One empty timeline per session; step() indexes this by session number, so it must be
        // called with the same count.
        timelines.assign(std::size_t(sessions), std::string());
        write_text(home / ".korvel" / "providers" / "github-copilot.json", provider_json("~/.copilot"));
    }
    void step(int sessions, long n) override {
        for (int s = 0; s < sessions; ++s) {
            std::string& tl = timelines[std::size_t(s)];
            // The comma goes before every entry but the first, so the text between the brackets is
            // a valid JSON array at each step.
            if (!tl.empty()) tl += ',';
            tl += "{\"type\":\"" + std::string(n % 2 ? "copilot" : "user") +
                  "\",\"timestamp\":\"2026-12-01T09:15:00.000Z\",\"id\":\"t" + std::to_string(n) + "\",\"text\":\"" +
                  std::string(300, 'x') + "\"}";
            const fs::path file = dir / ("session_" + std::to_string(s) + ".json");
            const fs::path tmp = dir / (".session_" + std::to_string(s) + ".tmp");
            write_text(tmp, "{\"sessionId\":\"copilot-" + std::to_string(s) +
                                "\",\"startTime\":\"2026-12-01T09:15:00Z\",\"chatMessages\":[],\"timeline\":[" + tl + "]}");
            // The temporary file lies in the same folder, so the rename replaces the old document
            // in one go and a reader finds either the old or the new one whole.
            fs::rename(tmp, file);
        }
    }
    std::string provider() const override { return "github-copilot"; }
    const char* watcher() const override { return "GitHub Copilot"; }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "opencode";
    const double minutes = argc > 2 ? std::atof(argv[2]) : 3;
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 10;
    const double per_second = argc > 4 ? std::atof(argv[4]) : 1;
    const double warmup_s = argc > 5 ? std::atof(argv[5]) : 60;
    const double rest_s = argc > 6 ? std::atof(argv[6]) : 30;
    std::unique_ptr<Writer> writer;
    if (which == "opencode")
        writer = std::make_unique<OpenCodeWriter>();
    else if (which == "copilot")
        writer = std::make_unique<CopilotWriter>();
    // An unknown provider name leaves writer null. atoi and atof turn text that is no number into
    // 0, which is refused here for sessions, rate and minutes; the rate is also a divisor below.
    if (!writer || sessions < 1 || per_second <= 0 || minutes <= 0) {
        std::fprintf(stderr, "usage: steady_writes_bench [opencode|copilot] [minutes] [sessions] [per_second] "
                             "[warmup_s] [rest_s]\n");
        return 2;
    }
    auto root = fresh_dir(std::getenv("KORVEL_BENCH_DIR"), "korvel-steady");
    if (!root) return 1;
    writer->prepare(*root, sessions);
    Host host(*root);
    if (const char* extra = std::getenv("KORVEL_BENCH_HOST_ENV")) {
        std::istringstream words(extra);
        // Words split at white space, so a value cannot contain a space. Only the first '='
        // separates: A=b=c sets A to b=c. A word without '=' is skipped.
        for (std::string w; words >> w;)
            if (auto eq = w.find('='); eq != std::string::npos) host.env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    host.start(false);
    if (!wait_for([&] { return host.watchers_started({writer->watcher()}); }, 60s)) {
        std::fprintf(stderr, "the watcher did not start\n%s\n", host.err_text().c_str());
        return 1;
    }
    std::printf("pid %d, %s, %d sessions, %.2f messages a session a second, %.1f min, warm-up %.0f s\n",
                int(host.pid), which.c_str(), sessions, per_second, minutes, warmup_s);
    std::fflush(stdout);

    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
    // Both are due at once, so the first pass writes step 0 and then takes the first sample.
    auto next_write = t0, next_sample = t0;
    long steps = 0, steps_at_warm = -1, kb_at_warm = 0;
    std::vector<std::pair<double, long>> after_warm;
    while (Clock::now() < end) {
        auto now = Clock::now();
        if (now >= next_write) {
            writer->step(sessions, steps++);
            // Counted from the planned time and not from now: a late step is followed by quicker
            // ones until the average rate is met again.
            next_write += period;
        }
        if (now >= next_sample) {
            const double s = std::chrono::duration<double>(now - t0).count();
            const long kb = anonymous_kb(host.pid);
            std::printf("%6.0f s  %7ld messages  anonymous %7ld KiB\n", s, steps * sessions, kb);
            std::fflush(stdout);
            if (s >= warmup_s) {
                // The first sample at or after the warm-up becomes the baseline for bytes per
                // message; -1 means none is taken yet. With a warm-up of 45 s it is the one at 50
                // s.
                if (steps_at_warm < 0) {
                    steps_at_warm = steps;
                    kb_at_warm = kb;
                }
                after_warm.emplace_back(s, kb);
            }
            next_sample += 10s;
        }
        // Wakes for whichever is due first; a time already past returns at once.
        std::this_thread::sleep_until(std::min(next_write, next_sample));
    }
    // Every session's latest message reached the database.
    Db db(*root / ".config" / "com.korvel.desktop" / "korvel.db");
    // Compares the number of this provider's session rows with the number of sessions. The end
    // reading comes after this wait, when the host has had time to work through the last writes.
    const bool recorded = wait_for(
        [&] {
            return db.count("SELECT COUNT(*) FROM agent_sessions WHERE provider = ?", writer->provider()) == sessions;
        },
        60s);
    const long kb_end = anonymous_kb(host.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(rest_s));
    const long kb_rest = anonymous_kb(host.pid);

    // Steps written before the baseline sample are left out. With the defaults and no delays, 180
    // steps less the 61 done by 60 s, times 10 sessions, make 1190 messages.
    const long messages = (steps - steps_at_warm) * sessions;
    std::printf("recorded: %s\n", recorded ? "every session" : "NOT every session");
    // The slope is fitted to all samples after the warm-up, while bytes a message rests on two
    // readings only, the baseline and kb_end, so the two can differ in tendency.
    std::printf("slope after warm-up: %+.1f MiB/h over %zu samples; %+.0f bytes a message (%ld messages, %ld -> %ld KiB)\n",
                slope_mib_per_h(after_warm), after_warm.size(),
                messages > 0 ? double(kb_end - kb_at_warm) * 1024.0 / double(messages) : 0.0, messages, kb_at_warm,
                kb_end);
    std::printf("after %.0f s at rest: %ld KiB\n", rest_s, kb_rest);
    // The host must have ended before its home, with the database in it, is removed.
    host.close_and_wait();
    std::error_code ec;
    fs::remove_all(*root, ec);
    // The exit status tells only whether the sessions were recorded; memory growth does not change
    // it.
    return recorded ? 0 : 1;
}
