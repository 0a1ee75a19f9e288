#pragma once
// Follows Gemini Code's chat files, <home>/tmp/<project hash>/chats/
// session-*.json. Each change converts the whole file into the transcript
// cache and publishes the cached transcript as a "gemini-code"
// SessionUpdated; long chats are converted in the background, so the others
// never wait for them.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/common.hpp"
#include "providers/gemini_code/chat_conversion.hpp"

namespace korvel::providers::gemini_code {

// The fixed texts of this watcher.
extern const WatcherTexts kGeminiTexts;

// The projects a watcher follows: the hashes it was given, or, with the
// provider's projectSelection "ALL", every project directory, also one
// created while it runs.
struct FollowedProjects {
    bool all = false;
    std::set<std::string> hashes;
    bool follows(const std::string& hash) const { return hash != "bin" && (all || hashes.count(hash) != 0); }
};

class GeminiWatcher final : public ProviderWatcher {
public:
    using ProviderWatcher::ProviderWatcher;

    // `projects` holds project hashes; an entry that is not one plain
    // directory name is skipped with a warning. Times come from `clock`;
    // the system's when null.
    static Result<std::unique_ptr<GeminiWatcher>> create(const std::vector<std::string>& projects,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         const events::EventBus& bus,
                                                         std::shared_ptr<const Clock> clock = nullptr);

    // The project hash (directory name) of a chat file of a followed
    // project, or nothing when the path is not one.
    static std::optional<std::string> chat_file_project(const fs::path& tmp, const fs::path& path,
                                                        const FollowedProjects& followed);

    // Converts one chat file into the cache; the values to publish. A chat
    // that names no path of its own takes the directory known for its
    // project hash: the registry's, the project's root note, or the one its
    // project's other chats revealed (in this run, or in their transcripts).
    // When this chat is the first of its project in this run to have a
    // directory, `unplaced` (when given) receives the project's other chats
    // whose transcripts were written without one: they are to be converted
    // again, now with it.
    static Result<FileChangeEvent> convert_chat_file(const fs::path& path, const std::string& directory_hash,
                                                     const ConversionLimits& limits = {},
                                                     std::vector<fs::path>* unplaced = nullptr);
};

// The start-up catch-up's lister of these sessions (catch_up.cpp).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass);

}  // namespace korvel::providers::gemini_code
