// Cost of handling one rewrite of a Gemini chat file: strict parse, working
// directory inference, conversion and the atomic cache write, for chats of
// growing length.
// Usage: gemini_convert_bench [rounds=20]

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/watcher.hpp"

namespace fs = std::filesystem;
using namespace korvel;
using Stopwatch = std::chrono::steady_clock;

namespace {

// A chat of `turns` user/model pairs, each model turn with one tool call;
// the project's path first appears in the last turn, so the inference walks
// the whole chat.
std::string chat(std::size_t turns, const std::string& hash) {
    // Each turn adds two messages and about 3100 bytes of filler: 300 in the question, 800 in the
    // answer and 2000 in the tool output. 5000 turns therefore give more than 15 MB.
    ojson messages = ojson::array();
    for (std::size_t i = 0; i < turns; ++i) {
        messages.push_back({{"id", "u" + std::to_string(i)}, {"timestamp", "2025-03-09T10:00:00.000Z"}, {"type", "user"},
                            {"content", std::string(300, 'q')}});
        // With 10 turns, calls 0 to 8 name a file outside the project and only call 9 names one
        // below /home/u/proj.
        std::string path = i + 1 == turns ? "/home/u/proj/src/main.rs" : "/srv/elsewhere/file.rs";
        ojson call = {{"id", "c" + std::to_string(i)},
                      {"name", "read_file"},
                      {"args", {{"absolute_path", path}}},
                      {"result", ojson::array({{{"functionResponse", {{"response", {{"output", std::string(2000, 'r')}}}}}}})},
                      {"status", "success"}};
        // ojson::array keeps toolCalls an array although it holds a single call. The token total
        // agrees with its parts: 1 + 2 + 3 + 4 + 5 = 15.
        messages.push_back({{"id", "g" + std::to_string(i)}, {"timestamp", "2025-03-09T10:00:01.000Z"}, {"type", "gemini"},
                            {"content", std::string(800, 'a')}, {"toolCalls", ojson::array({call})},
                            {"tokens", {{"input", 1}, {"output", 2}, {"cached", 3}, {"thoughts", 4}, {"tool", 5}, {"total", 15}}}});
    }
    // Indented by two spaces, so the parser also has to get through whitespace, and the reported
    // size counts it.
    return ojson{{"sessionId", "s"}, {"projectHash", hash}, {"startTime", "t"}, {"lastUpdated", "t"}, {"messages", messages}}
        .dump(2);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    char tmpl[] = "/tmp/korvel-gemini-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    // Set before any conversion, so that a cache path resolved through HOME falls inside the
    // temporary directory.
    setenv("HOME", tmpl, 1);
    // The hash is taken from the same path that the last tool call lies under. It serves as the
    // folder name, as projectHash in the chat and as the argument to the conversion, and the three
    // have to agree.
    const std::string hash = providers::gemini_code::sha256_hex("/home/u/proj");
    fs::path chats = fs::path(tmpl) / ".gemini" / "tmp" / hash / "chats";
    fs::create_directories(chats);

    std::printf("%8s %10s %12s %12s\n", "turns", "chat KiB", "median ms", "MiB/s");
    for (std::size_t turns : {10, 100, 1000, 5000}) {
        fs::path file = chats / ("session-" + std::to_string(turns) + ".json");
        std::string text = chat(turns, hash);
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before the first conversion reads it.
        std::ofstream(file, std::ios::binary) << text;
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Stopwatch::now();
            auto ev = providers::gemini_code::GeminiWatcher::convert_chat_file(file, hash);
            auto t1 = Stopwatch::now();
            // "proj" is the last component of /home/u/proj, so this also confirms that the
            // inference reached the final turn. A run that gave up early would look fast, and here
            // it stops the benchmark instead.
            if (!ev || ev->project_name != "proj") {
                std::fprintf(stderr, "conversion failed: %s\n", ev ? ev->project_name.c_str() : ev.error().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        double median = ms[ms.size() / 2];
        // Throughput is the chat's size in MiB over the median in seconds: 15 MiB in 150 ms would
        // print 100.0. The KiB column is an integer division and rounds down.
        std::printf("%8zu %10zu %12.2f %12.1f\n", turns, text.size() / 1024, median,
                    static_cast<double>(text.size()) / (1 << 20) / (median / 1000));
    }
    fs::remove_all(tmpl);
    return 0;
}
