#pragma once
// Follows OpenCode's storage tree (one recursive watch on <home>/storage).
// OpenCode writes a session as many small record files, so changes are
// collected per session and the whole session is converted into the
// transcript cache once it has been quiet for two seconds, then published
// as an "opencode" SessionUpdated naming the cached transcript.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "providers/common.hpp"
#include "providers/opencode/parser.hpp"

namespace korvel::providers::opencode {

// The fixed texts of this watcher.
extern const WatcherTexts kOpenCodeTexts;

// The projects a watcher follows, by name (last worktree component). With
// "ALL", every project, also one created while it runs.
struct FollowedProjects {
    bool all = false;
    std::vector<std::string> names;
    bool follows(const std::string& name) const;
};

// One storage change mapped to its session.
struct SessionChangeEvent {
    std::string session_id;
    std::string project_id;
    std::vector<fs::path> paths;
};

// Maps changed paths to sessions. Look-ups are remembered for the life of
// one mapper, which the watcher makes per batch of notifications: a burst
// of part files then reads the project records once, not once per file.
class ChangeMapper {
public:
    ChangeMapper(const fs::path& storage, const OpenCodeParser& parser, const FollowedProjects& followed)
        : storage_(storage), parser_(parser), followed_(followed) {}

    // Nothing for a path that is not a session, message or part record of
    // a followed project.
    std::optional<SessionChangeEvent> map(const fs::path& path);

private:
    std::optional<std::string> project_of_session(const std::string& session_id);
    const OpenCodeProject* project_record(const std::string& project_id);
    bool selected(const std::string& project_id);

    const fs::path& storage_;
    const OpenCodeParser& parser_;
    const FollowedProjects& followed_;
    std::unordered_map<std::string, std::optional<std::string>> session_project_, part_session_;
    std::optional<std::vector<OpenCodeProject>> projects_;
    bool projects_failed_ = false;
};

// Sessions with changes not yet converted. Owned by the worker thread.
class PendingSessions {
public:
    static constexpr std::chrono::seconds kQuiet{2};

    struct Entry {
        std::string project_id;  // of the first change
        Clock::SteadyTime last_change;
        bool waiting = false;
        std::string last_error;  // logged already; the same text is not logged again
    };

    void record(const SessionChangeEvent& change, Clock::SteadyTime now);
    // Waiting sessions quiet for kQuiet or more.
    std::vector<std::string> due(Clock::SteadyTime now) const;
    Entry* find(const std::string& session_id);
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, Entry> entries_;
};

class OpenCodeWatcher final : public ProviderWatcher {
public:
    using ProviderWatcher::ProviderWatcher;

    // `projects` are project names; they count only when the provider's
    // projectSelection is not "ALL". The quiet period is measured on
    // `clock`; the system's when null.
    static Result<std::unique_ptr<OpenCodeWatcher>> create(const std::vector<std::string>& projects,
                                                           std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                           const events::EventBus& bus,
                                                           std::shared_ptr<const Clock> clock = nullptr);
};

// The start-up catch-up's lister of these sessions (catch_up.cpp).
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass);

}  // namespace korvel::providers::opencode
