#include "providers/gemini_code/conversion_lane.hpp"
#include "providers/transcript_cache.hpp"
#include "recording_pause.hpp"

#include <sys/stat.h>

namespace korvel::providers::gemini_code {

namespace {

constexpr const char* kProvider = "gemini-code";
// Sets remembered per chat; past this they start again (costing at most a
// repeated line or one quick try).
constexpr std::size_t kRemembered = 4096;

std::optional<ConversionLane::Stamp> stamp_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return ConversionLane::Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

void remember(std::unordered_set<std::string>& set, const std::string& key) {
    if (set.size() >= kRemembered) set.clear();
    set.insert(key);
}

}  // namespace

void report_conversion_failure(const fs::path& chat, std::uint64_t size, ErrorCode code, const std::string& cause) {
    recording_pause().cache_failed(code, cause);
    // A chat caught mid-rewrite is reported at each of its changes, and a
    // full disk fails it at every pass: said again only at another size.
    if (!transcript_cache::first_failure(kProvider, chat.native(), std::to_string(size))) return;
    // Over the size cap is the chat's own doing: a warning.
    watcher_log(kProvider, code == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                "Failed to convert Gemini JSON to JSONL: " + cause + " (chat " +
                    file_utils::extract_session_id_from_filename(chat) + ", " + path_text(chat) + ", " +
                    std::to_string(size) + " bytes)");
}

void report_converted(const fs::path& chat) { transcript_cache::written(kProvider, chat.native()); }

void ConversionLane::conversion_failed(const fs::path& chat, std::uint64_t size, const std::string& cause) {
    report_conversion_failure(chat, size, ErrorCode::Other, cause);
}

void ConversionLane::converted(const fs::path& chat) { report_converted(chat); }

ConversionLane::ConversionLane(Convert convert, Ready ready, Options options)
    : convert_(std::move(convert)),
      ready_(std::move(ready)),
      options_(options),
      lane_(1, options_.files, [this](const std::string& key, const std::string& hash) { return read(key, hash); }) {}

ConversionLane::~ConversionLane() { lane_.stop(); }

std::size_t ConversionLane::background_files() const { return lane_.size(); }

void ConversionLane::over_cap(const fs::path& chat, std::uint64_t size) {
    {
        std::lock_guard lk(mu_);
        if (over_cap_.count(chat.native())) return;
        remember(over_cap_, chat.native());
    }
    watcher_log(kProvider, logging::Level::Warn,
                "⚠ Gemini chat " + file_utils::extract_session_id_from_filename(chat) + " is not recorded: it holds " +
                    std::to_string(size) + " bytes, more than the " + std::to_string(options_.max_bytes) +
                    " read of one chat (" + path_text(chat) + ")");
}

std::optional<FileChangeEvent> ConversionLane::resolve(const fs::path& chat, const std::string& hash) {
    const std::string key = chat.native();
    const auto now = stamp_of(chat);
    {
        std::lock_guard lk(mu_);
        if (auto it = done_.find(key); it != done_.end()) {
            Done d = std::move(it->second);
            done_.erase(it);
            // Only what was read from the file as it is now; a newer one is read again.
            if (d.stamp && d.stamp == now) return std::move(d.event);
        }
        // Checked under the same lock as the results: a chat no longer with
        // the reader has its result here.
        if (lane_.merge(key, hash)) return std::nullopt;
    }
    // Created but not written yet (the tool truncates, then writes): read at
    // its next change, not reported as a failure.
    if (now && now->size == 0) return std::nullopt;
    if (now && now->size > options_.max_bytes) {
        over_cap(chat, now->size);
        return std::nullopt;
    }
    {
        // Back under the cap: going over again is said again.
        std::lock_guard lk(mu_);
        over_cap_.erase(key);
    }
    if ((now && now->size > options_.quick_bytes) || slow_before_.count(key)) {
        hand_off(chat, hash);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.quick_time;
    ConversionLimits limits;
    limits.max_bytes = options_.max_bytes;
    limits.stop = [&] { return stopping() || std::chrono::steady_clock::now() >= deadline; };
    auto ev = convert_(chat, hash, limits);
    if (ev) {
        converted(chat);
        return std::move(ev).value();
    }
    if (ev.code() == ErrorCode::Timeout) {
        if (!stopping()) {
            remember(slow_before_, key);
            hand_off(chat, hash);
        }
    } else if (ev.code() == ErrorCode::Limit) {
        // It grew past the cap while read.
        auto later = stamp_of(chat);
        over_cap(chat, later ? later->size : options_.max_bytes + 1);
    } else {
        conversion_failed(chat, now ? now->size : 0, ev.error());
    }
    return std::nullopt;
}

bool ConversionLane::hand_off(const fs::path& chat, const std::string& hash) {
    if (stopping()) return false;
    if (lane_.hand(chat.native(), hash) == Lane::Handed::Full) {
        // Read again at its next change.
        watcher_log(kProvider, logging::Level::Warn,
                    "⚠ Too many long Gemini chats are being read at once; " +
                        file_utils::extract_session_id_from_filename(chat) + " waits for its next change");
        return false;
    }
    return true;
}

ConversionLane::Lane::After ConversionLane::read(const std::string& key, const std::string& hash) {
    const fs::path chat(key);
    const auto before = stamp_of(chat);
    ConversionLimits limits;
    limits.max_bytes = options_.max_bytes;
    limits.stop = [this] { return stopping(); };
    auto ev = convert_(chat, hash, limits);
    if (!ev && ev.code() == ErrorCode::Limit) {
        auto later = stamp_of(chat);
        over_cap(chat, later ? later->size : options_.max_bytes + 1);
    } else if (!ev && ev.code() != ErrorCode::Timeout) {
        conversion_failed(chat, before ? before->size : 0, ev.error());
    } else if (ev) {
        converted(chat);
    }

    std::lock_guard lk(mu_);
    if (stopping() || !ev) return {};
    if (done_.size() >= kRemembered) done_.clear();
    // Stored before the lane lets the chat go: a report that finds it gone
    // from there finds its result.
    done_.insert_or_assign(key, Done{std::move(ev).value(), before});
    return [this, chat] { ready_(chat); };
}

}  // namespace korvel::providers::gemini_code
