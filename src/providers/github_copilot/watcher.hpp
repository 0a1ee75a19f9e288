#pragma once
// Follows <Copilot home>/history-session-state/session_*.json, keeps each
// session's snapshot current and publishes the snapshot (not Copilot's own
// document) as the session, under provider "github-copilot".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"
#include "error.hpp"
#include "events/bus.hpp"
#include "providers/common.hpp"
#include "providers/github_copilot/snapshot.hpp"

namespace korvel::providers::github_copilot {

// The fixed texts of this watcher.
extern const WatcherTexts kCopilotTexts;

namespace fs = std::filesystem;

class CopilotWatcher : public ProviderWatcher {
public:
    using ProviderWatcher::ProviderWatcher;

    // The project list is accepted and not used: the selection is read
    // afresh from the provider settings for every document. Times (also
    // those of the snapshot index) come from `clock`; the system's when null.
    static Result<std::unique_ptr<CopilotWatcher>> create(const std::vector<std::string>& projects,
                                                          std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                          events::EventBus bus,
                                                          std::shared_ptr<const Clock> clock = nullptr);

    // `again_tx` sends into `rx`: documents whose snapshots were lost come
    // back through it.
    static void file_event_processor(fs_notify::ChangeReceiver rx, fs_notify::ChangeSender again_tx,
                                     fs::path session_dir, events::EventBus bus, RunningFlag running,
                                     std::shared_ptr<const Clock> clock);

    // The published record of a snapshot; its size is read now (0 when unreadable).
    static FileChangeEvent create_snapshot_event(const fs::path& snapshot_path, const std::string& snapshot_id,
                                                 const std::string& project_name);
};

// session_*.json directly in the session directory, not hidden.
bool is_session_file(const fs::path& session_dir, const fs::path& path);

// One Copilot document: parse it, pick its project, update its snapshot under
// the index lock. Nothing when there is nothing to publish.
Result<std::optional<FileChangeEvent>> process_copilot_file(const SnapshotManager& snapshots,
                                                            const fs::path& file, const ProviderConfig& settings);
// The same for a document already read; `text` is what was read from `file`.
Result<std::optional<FileChangeEvent>> process_copilot_document(const SnapshotManager& snapshots,
                                                                const fs::path& file, std::string_view text,
                                                                const ProviderConfig& settings);

// A document's text, from its first byte each time it is asked for: it is
// read twice, once for what it says and once for the snapshot's lines, and
// a document that reads otherwise the second time is not snapshotted.
using FromStart = std::function<ReadSome()>;
Result<std::optional<FileChangeEvent>> process_copilot_text(const SnapshotManager& snapshots, const fs::path& file,
                                                            const FromStart& from_start,
                                                            const ProviderConfig& settings);

// The start-up catch-up's lister of these sessions (catch_up.cpp).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass);

}  // namespace korvel::providers::github_copilot
