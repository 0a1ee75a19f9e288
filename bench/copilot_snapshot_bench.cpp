// Cost of handling one rewrite of a Copilot session document: read, parse,
// project look-up, snapshot rewrite and index save (both forced to disk),
// for sessions of growing length and an index holding many sessions.
// Usage: copilot_snapshot_bench [rounds=20] [index_sessions=500]

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings.hpp"
#include "providers/github_copilot/watcher.hpp"

namespace fs = std::filesystem;
using namespace korvel;
using namespace korvel::providers;
using Stopwatch = std::chrono::steady_clock;

namespace {

// Builds one session document whose size grows in step with `entries`: each timeline entry carries
// 400 bytes of text, so 5000 entries give a little over 2,000,000 bytes. Even positions become
// "user" and odd ones "copilot".
std::string document(std::size_t entries) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < entries; ++i)
        tl.push_back({{"type", i % 2 ? "copilot" : "user"},
                      {"timestamp", "2026-12-01T09:15:00.000Z"},
                      {"id", "t" + std::to_string(i)},
                      {"text", std::string(400, 'x')}});
    // The braces form a JSON object because each inner list is a pair that starts with a string.
    // ojson::array() keeps chatMessages an empty array.
    return ojson{{"sessionId", "s"}, {"startTime", "2026-12-01T09:15:00Z"}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

// The stream closes when the function returns, so the whole text has left its buffer before the
// caller hands the path to process_copilot_file.
void write_text(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    int index_sessions = argc > 2 ? std::atoi(argv[2]) : 500;

    // mkdtemp overwrites the trailing X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvel-copilot-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path home = tmpl;
    // Has to come before SnapshotManager::create(), so that whatever is resolved through HOME
    // lands in the temporary directory.
    setenv("HOME", tmpl, 1);
    fs::path dir = home / ".copilot" / "history-session-state";
    fs::create_directories(dir);

    auto snaps = github_copilot::SnapshotManager::create();
    if (!snaps) {
        std::fprintf(stderr, "%s\n", snaps.error().c_str());
        return 1;
    }
    ProviderConfig settings;
    settings.enabled = true;

    // Fill the index with other sessions so its rewrite has a realistic size.
    std::string small = document(4);
    // Every fill file holds the same four-entry text, sessionId included; only the file name
    // differs. These calls are not timed.
    for (int i = 0; i < index_sessions; ++i) {
        fs::path f = dir / ("session_fill" + std::to_string(i) + ".json");
        write_text(f, small);
        if (auto r = github_copilot::process_copilot_file(*snaps, f, settings); !r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
    }
    std::printf("index: %d sessions, %ju bytes\n", index_sessions,
                static_cast<std::uintmax_t>(fs::file_size(snaps->metadata_path())));

    fs::path target = dir / "session_target.json";
    for (std::size_t entries : {10u, 100u, 1000u, 5000u}) {
        std::string text = document(entries);
        // Written once per size, outside the timed section, so the figures leave out the cost of
        // producing the input.
        write_text(target, text);
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Stopwatch::now();
            auto res = github_copilot::process_copilot_file(*snaps, target, settings);
            auto t1 = Stopwatch::now();
            // Checked after t1 is taken, so error handling stays out of the measurement. One
            // failure ends the benchmark, as a median over failed calls would mean nothing.
            if (!res) {
                std::fprintf(stderr, "%s\n", res.error().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        // Sorting puts the median at index size/2 and the maximum last. With 20 rounds that is
        // index 10, the upper of the two middle values.
        std::printf("timeline %5zu entries (%7zu bytes): median %8.2f ms, max %8.2f ms over %d rewrites\n", entries,
                    text.size(), ms[ms.size() / 2], ms.back(), rounds);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
