#pragma once
// Where the Gemini watcher converts its chats, so that one long chat never
// holds up the others. A chat is converted on the watcher's own thread when
// it is small and quick; a larger one, or one that took longer than the
// budget before, goes to a background reader, and the watcher is told when
// its transcript is ready (it then asks again and publishes it). Reports of
// a chat already with the reader merge into one more reading. A chat over
// the size cap is not read; the log says so once each time it goes over. A
// chat that fails to convert is said once per size it fails at.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "providers/common.hpp"
#include "providers/gemini_code/chat_conversion.hpp"
#include "util/keyed_lane.hpp"

namespace korvel::providers::gemini_code {

// A chat whose conversion failed: the pause is told (a full disk), and the
// provider's log says so once per chat and size, whoever converted it.
void report_conversion_failure(const fs::path& chat, std::uint64_t size, ErrorCode code, const std::string& cause);
// A chat converted: a failure of it later is said again.
void report_converted(const fs::path& chat);

class ConversionLane {
public:
    struct Options {
        // What the watcher's thread converts itself at most.
        std::uint64_t quick_bytes = 8ull << 20;
        std::chrono::milliseconds quick_time{250};
        // Distinct chats with the background reader, waiting or being read.
        std::size_t files = 64;
        // Chats longer than this are not read at all.
        std::uint64_t max_bytes = file_io::kSessionFileBytes;
    };
    using Convert =
        std::function<Result<FileChangeEvent>(const fs::path& chat, const std::string& hash, const ConversionLimits&)>;
    // Told, from the background reader, the path of a chat whose transcript is ready.
    using Ready = std::function<void(const fs::path& chat)>;

    ConversionLane(Convert convert, Ready ready, Options options);
    ConversionLane(const ConversionLane&) = delete;
    ConversionLane& operator=(const ConversionLane&) = delete;
    // Ends the reading in progress and joins the reader.
    ~ConversionLane();

    // The watcher's step for one changed chat of project `hash`: the event
    // to publish now, or nothing (being read in the background, over the
    // cap, or refused; the log says which).
    std::optional<FileChangeEvent> resolve(const fs::path& chat, const std::string& hash);

    // Chats with the background reader now.
    std::size_t background_files() const;

    // What a chat file looked like when it was read.
    struct Stamp {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime = 0, ctime = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    // Chats by path, with the hash of their project.
    using Lane = util::KeyedLane<std::string>;
    struct Done {
        FileChangeEvent event;
        std::optional<Stamp> stamp;
    };

    bool hand_off(const fs::path& chat, const std::string& hash);
    void over_cap(const fs::path& chat, std::uint64_t size);
    void conversion_failed(const fs::path& chat, std::uint64_t size, const std::string& cause);
    void converted(const fs::path& chat);
    Lane::After read(const std::string& key, const std::string& hash);
    bool stopping() const { return lane_.stopping(); }

    Convert convert_;
    Ready ready_;
    Options options_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Done> done_;
    std::unordered_set<std::string> slow_before_;  // watcher's thread only
    std::unordered_set<std::string> over_cap_;     // said to be over the cap
    Lane lane_;  // last: its reader is joined before the rest goes
};

}  // namespace korvel::providers::gemini_code
