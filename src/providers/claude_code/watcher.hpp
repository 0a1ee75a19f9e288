#pragma once
// Follows Claude Code's session files, <home>/projects/<project>/<id>.jsonl,
// and publishes every creation or change as a "claude-code" SessionUpdated.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/common.hpp"

namespace korvel::providers::claude_code {

// The fixed texts of this watcher.
extern const WatcherTexts kClaudeTexts;

class ClaudeWatcher final : public ProviderWatcher {
public:
    using ProviderWatcher::ProviderWatcher;

    // With projectSelection "ALL" the list is ignored and every project
    // directory is followed, including ones created later; otherwise the
    // stored selectedProjects that also occur in `projects`. Times come
    // from `clock`; the system's when null.
    static Result<std::unique_ptr<ClaudeWatcher>> create(const std::vector<std::string>& projects,
                                                         std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                         const events::EventBus& bus,
                                                         std::shared_ptr<const Clock> clock = nullptr);

    // The values published for one path of a change, or nothing when the
    // path does not qualify. `nested_only`: the path must lie inside a
    // project directory, not directly in the projects directory.
    static std::optional<FileChangeEvent> resolve_path(const fs::path& projects_dir, const fs::path& path,
                                                       bool nested_only);
};

// The start-up catch-up's lister of these sessions (catch_up.cpp).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass);

}  // namespace korvel::providers::claude_code
