#pragma once
// Copilot's session documents, its own configuration (~/.copilot/config.json)
// and the rule that ties a session to a trusted folder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel::providers::github_copilot {

struct CopilotFunction {
    std::string name;
    std::string arguments;  // the call's arguments as JSON text
};

struct CopilotToolCall {
    std::string id;
    std::string type;
    CopilotFunction function;
};

struct CopilotChatMessage {
    std::string role;
    std::optional<std::string> content;
    std::vector<CopilotToolCall> tool_calls;
};

// One element of "timeline": its timestamp, and every other member with its
// value unchanged. `json` keeps keys in byte order at every level.
struct TimelineEntry {
    std::optional<std::string> timestamp;
    json other = json::object();
};

struct CopilotSession {
    std::string session_id;
    std::string start_time;
    std::vector<CopilotChatMessage> chat_messages;
    std::vector<TimelineEntry> timeline;
};

struct CopilotConfig {
    std::vector<std::string> trusted_folders;
};

struct ProjectMatch {
    std::string project_name;
    std::string cwd;
};

// The project of sessions that no trusted folder claims.
inline constexpr const char* kDefaultProject = "copilot-sessions";

// Reads a whole session document; the error is the reader's message.
Result<CopilotSession> parse_session(std::string_view text);

// What read_session keeps of a document: all but its timeline and messages.
struct SessionHead {
    std::string session_id;
    std::string start_time;
    std::uint64_t timeline_count = 0;
    std::uint64_t bytes = 0;  // the text read
};
// A session document read piece by piece and checked as parse_session checks
// it, for documents that grow long: each timeline entry goes to `entry` in
// order and is not kept, the chat messages are checked and dropped. An error
// of `entry` ends the reading with it.
Result<SessionHead> read_session(const ReadSome& read, const std::function<Status(TimelineEntry&&)>& entry);

// Reads ~/.copilot/config.json; a missing file gives no trusted folders.
// The trusted folders from Copilot's config.json (by default the one in its
// default home); a missing file gives an empty configuration.
Result<CopilotConfig> load_copilot_config();
Result<CopilotConfig> load_copilot_config(const std::filesystem::path& file);
Result<CopilotConfig> parse_copilot_config(std::string_view text);

// The last component of a folder text (a trailing "/" is no component), or
// nothing when there is none or it is not UTF-8.
std::optional<std::string> folder_name(std::string_view folder);

// A trusted folder claims a path when the folder's components are a prefix
// of the path's; the longest such folder wins.
std::optional<ProjectMatch> match_trusted_folder_with_cwd(const std::string& path,
                                                          const std::vector<std::string>& trusted_folders);

// The project a timeline entry names: its "arguments" name a path inside a
// trusted folder.
std::optional<ProjectMatch> detect_project_and_cwd_from_entry(const TimelineEntry& entry,
                                                              const std::vector<std::string>& trusted_folders);
// The first timeline entry whose "arguments" names a path inside a trusted
// folder decides.
std::optional<ProjectMatch> detect_project_and_cwd_from_timeline(const std::vector<TimelineEntry>& timeline,
                                                                 const std::vector<std::string>& trusted_folders);

}  // namespace korvel::providers::github_copilot
