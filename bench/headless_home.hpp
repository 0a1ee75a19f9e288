#pragma once
// What the benchmarks that drive korvel-headless share: files written into
// its home, a provider's settings, and waiting on a condition.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace korvel::bench {

inline void write_text(const std::filesystem::path& p, const std::string& s, bool append = false) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    f << s;
}

// A provider enabled for all projects, reading from `home`, uploading nothing.
inline std::string provider_json(const std::string& home) {
    return "{\n  \"enabled\": true,\n  \"homeDirectory\": \"" + home +
           "\",\n  \"projectSelection\": \"ALL\",\n  \"selectedProjects\": [],\n  \"lastScanned\": null,\n"
           "  \"syncMode\": \"Nothing\"\n}";
}

// Polls pred every half millisecond until it holds or the time is up.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return pred();
}

}  // namespace korvel::bench
