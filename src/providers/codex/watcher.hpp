#pragma once
// Follows Codex's session files under <home>/sessions/YYYY/MM/DD/ (and files
// directly in <home>/sessions) by polling every 2 s, and publishes every
// creation or change as a "codex" SessionUpdated.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/common.hpp"

namespace korvel::providers::codex {

// The fixed texts of this watcher.
extern const WatcherTexts kCodexTexts;

class CodexWatcher final : public ProviderWatcher {
public:
    using ProviderWatcher::ProviderWatcher;

    // The project list is not used; when projectSelection is not "ALL" only
    // sessions whose project is among the stored selectedProjects publish.
    // Times come from `clock`; the system's when null.
    static Result<std::unique_ptr<CodexWatcher>> create(const std::vector<std::string>& projects,
                                                        std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                        const events::EventBus& bus,
                                                        std::shared_ptr<const Clock> clock = nullptr,
                                                        fs_notify::PollOptions poll = {});
};

// The session id in a file stem: the first run of five "-"-separated parts
// that is 36 bytes of hexadecimal digits and hyphens.
std::optional<std::string> session_id_from_stem(const std::string& stem);

struct HeadFacts {
    std::optional<std::string> session_id;  // "sessionId", else payload.id
    std::optional<std::string> cwd;         // "cwd", else payload.cwd
};
// Reads at most the first 10 lines of a session file; a line past the head
// bound is passed over (not counted), within the first 32 MiB.
HeadFacts read_head(const fs::path& file);

// Where a sessions-directory path may hold a session: directly in it, or in
// a YYYY/MM/DD day directory.
bool is_session_location(const std::vector<std::string>& below);

// The values published for a path below the sessions directory, or nothing
// when it holds no session or its project is not let through.
std::optional<FileChangeEvent> resolve_session_file(const fs::path& sessions_dir, const ProjectFilter& filter,
                                                    const fs::path& path);

// The start-up catch-up's lister of these sessions (catch_up.cpp).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass);

}  // namespace korvel::providers::codex
