#pragma once
// GitHub Copilot's command-line sessions as one provider: the session
// documents and trusted folders (parser.hpp), the snapshots
// (snapshot.hpp), the project of a session and the project scan.

#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"
#include "error.hpp"
#include "providers/github_copilot/parser.hpp"
#include "providers/github_copilot/snapshot.hpp"

namespace korvel::providers::github_copilot {

struct SessionProject {
    std::string name = kDefaultProject;
    std::optional<std::string> cwd;
    // Set when Copilot's configuration could not be read or parsed.
    std::optional<std::string> config_error;
};

// The project and working directory of a session, from Copilot's trusted
// folders; "copilot-sessions" without a working directory when none claims it.
SessionProject resolve_session_project(const std::vector<TimelineEntry>& timeline);

// The same, shown the entries one at a time.
class ProjectResolver {
public:
    ProjectResolver();  // reads Copilot's configuration
    void look(const TimelineEntry& entry);
    const SessionProject& project() const { return out_; }

private:
    SessionProject out_;
    std::vector<std::string> folders_;
    bool found_ = false;
};

// The projects offered for selection: the trusted folders, or else the one
// pseudo-project standing for the history-session-state directory.
Result<std::vector<ProjectInfo>> scan_projects(const std::string& home);

}  // namespace korvel::providers::github_copilot
