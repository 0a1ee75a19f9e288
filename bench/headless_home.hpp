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

// One Gemini chat message, and a chat's text up to its first message
// (written by the caller, then "]}").
inline std::string gemini_message(std::size_t i, const std::string& content) {
    return "{\"id\":\"m" + std::to_string(i) + "\",\"timestamp\":\"2025-03-09T10:00:01.000Z\",\"type\":\"" +
           (i % 2 ? "gemini" : "user") + "\",\"content\":\"" + content + "\"}";
}
inline std::string gemini_chat_head(const std::string& hash, const std::string& id) {
    return "{\"sessionId\":\"" + id + "\",\"projectHash\":\"" + hash +
           "\",\"startTime\":\"2025-03-09T10:00:00.000Z\",\"lastUpdated\":\"2025-03-09T10:00:07.500Z\",\"messages\":[";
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
