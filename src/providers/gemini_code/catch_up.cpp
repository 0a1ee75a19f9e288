#include <string>

#include "logging.hpp"
#include "providers/catch_up.hpp"
#include "providers/gemini_code/conversion_lane.hpp"
#include "providers/gemini_code/scan.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/session_scanner.hpp"
#include "providers/transcript_cache.hpp"
#include "settings.hpp"
#include "util/paths.hpp"
#include "recording_pause.hpp"

namespace korvel::providers::gemini_code {
namespace {

// Tells what became of one chat's conversion; true when it ran out of time.
bool done(catch_up::Pass& pass, const fs::path& chat, Result<FileChangeEvent> ev) {
    if (ev) {
        report_converted(chat);
        pass.out("gemini-code", *ev);
        return false;
    }
    if (ev.code() == ErrorCode::Timeout) return true;
    struct stat st;
    const std::uint64_t size = ::stat(chat.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    report_conversion_failure(chat, size, ev.code(), ev.error());
    return false;
}

}  // namespace

// A chat is converted again only when it changed since its transcript was
// written, or when the store does not hold that transcript as it is (a
// kill between the two, say).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    const fs::path tmp = fs::path(config::expand_tilde(cfg.homeDirectory)) / "tmp";
    if (!path_exists(tmp)) return;
    auto cache = transcript_cache::prepare_directory("gemini-code");
    auto projects = session_scanner::list_directory(tmp);
    if (!cache || !projects) return;
    ProjectFilter filter(cfg);
    FollowedProjects followed{filter.all(), {filter.selected().begin(), filter.selected().end()}};
    const auto older = older_copies(tmp, [&](const std::string& hash) { return followed.follows(hash); });
    for (const auto& hash : *projects) {
        const fs::path chats = tmp / hash / "chats";
        struct stat st;
        if (stop.load()) return;
        if (!followed.follows(hash) || ::stat(chats.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto names = session_scanner::list_directory(chats);
        if (!names) continue;
        for (const auto& name : *names) {
            const fs::path p = chats / name;
            if (stop.load()) return;
            if (!GeminiWatcher::chat_file_project(tmp, p, followed)) continue;
            // A linked chat is read through its link, by its target's status.
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || older.count(p.native())) continue;
            const std::string id = file_utils::extract_session_id_from_filename(p);
            if (pass.transcript_current(transcript_cache::file_of(*cache, id), catch_up::change_nanos(st))) continue;
            // The whole reading of a long chat waits for the others.
            auto slow = [&pass, p, hash] {
                ConversionLimits limits;
                limits.stop = [&pass] { return pass.stopped(); };
                std::vector<fs::path> unplaced;
                (void)done(pass, p, GeminiWatcher::convert_chat_file(p, hash, limits, &unplaced));
                for (const auto& other : unplaced) {
                    if (pass.stopped()) return;
                    (void)done(pass, other, GeminiWatcher::convert_chat_file(other, hash, limits));
                }
            };
            if (pass.quick_size(static_cast<std::uint64_t>(st.st_size))) {
                ConversionLimits limits;
                limits.stop = [&pass, deadline = pass.quick_deadline()] {
                    return pass.stopped() || std::chrono::steady_clock::now() >= deadline;
                };
                std::vector<fs::path> unplaced;
                const bool late = done(pass, p, GeminiWatcher::convert_chat_file(p, hash, limits, &unplaced));
                // The chats of its project recorded before its directory was
                // known, now with it.
                for (const auto& other : unplaced) {
                    if (stop.load()) return;
                    pass.later.push_back([&pass, other, hash] {
                        ConversionLimits whole;
                        whole.stop = [&pass] { return pass.stopped(); };
                        (void)done(pass, other, GeminiWatcher::convert_chat_file(other, hash, whole));
                    });
                }
                if (!late) continue;
                if (stop.load()) return;
            }
            pass.later.push_back(std::move(slow));
        }
    }
}

}  // namespace korvel::providers::gemini_code
