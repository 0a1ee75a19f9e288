#pragma once
// The records of OpenCode's storage tree, one small JSON file each:
//   project/<project id>.json             OpenCodeProject
//   session/<project id>/<session id>.json OpenCodeSession
//   message/<session id>/<message id>.json OpenCodeMessage
//   part/<message id>/<part id>.json       OpenCodePart
// Read strictly: listed keys only (others skipped unread), a listed key
// repeated or of the wrong type refuses the file, integers must be whole
// signed 64-bit numbers. A missing or null optional key is absent. Only
// what the transcript and the look-ups use is listed: a record that lacks
// the rest is read all the same, and the tool's metadata and a part's
// source are skipped unread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "json/strict_record.hpp"

namespace korvel::providers::opencode {

// Epoch milliseconds, each optional.
struct OpenCodeTime {
    std::optional<std::int64_t> created, initialized, updated, completed;
};

struct OpenCodePartTime {
    std::optional<std::int64_t> start, end;
};

struct OpenCodeProject {
    std::string id;
    std::string worktree;
    std::optional<std::string> vcs;
    OpenCodeTime time;
};

struct OpenCodeSession {
    std::string id;
    std::optional<std::string> version;
    std::optional<std::string> projectID;  // the reader fills in the directory's name when missing
    std::optional<std::string> directory;
    std::optional<std::string> title;
    OpenCodeTime time;
};

struct OpenCodeMessage {
    std::string id;  // names the message's part directory
    std::string role;
    std::string sessionID;  // empty when absent; the directory names the session too
    OpenCodeTime time;
};

struct OpenCodeToolState {
    std::string status;
    std::optional<std::string> input;  // its compact JSON text, object keys in byte order at every level
    std::optional<std::string> output;
    std::optional<strict_record::TextRef> output_ref;  // see OpenCodePart
    std::optional<std::string> title;
    std::optional<OpenCodePartTime> time;
};

struct OpenCodeTokenCache {
    std::optional<std::int64_t> write, read;
    bool operator==(const OpenCodeTokenCache&) const = default;
};

struct OpenCodeTokens {
    std::optional<std::int64_t> input, output, reasoning;
    std::optional<OpenCodeTokenCache> cache;
    bool operator==(const OpenCodeTokens&) const = default;
};

// id, messageID and sessionID are empty when absent: the directories name
// the message and so the session. Read with a spool (read_part), a long
// text, url or tool output is left there: its string is then present but
// empty, and its reference says where the text is.
struct OpenCodePart {
    std::string id;
    std::string type;
    std::optional<std::string> text;
    std::optional<strict_record::TextRef> text_ref, url_ref;
    std::optional<bool> synthetic;
    std::optional<OpenCodePartTime> time;
    std::string messageID;
    std::string sessionID;
    std::optional<std::string> tool;
    std::optional<std::string> callID;
    std::optional<OpenCodeToolState> state;
    std::optional<OpenCodeTokens> tokens;
    std::optional<double> cost;
    std::optional<std::vector<std::string>> files;  // an empty list is not absent
    std::optional<std::string> hash;
    std::optional<std::string> snapshot;
    std::optional<std::string> filename;
    std::optional<std::string> mime;
    std::optional<std::string> url;
};

// The whole text of one record file; the error names the fault (and the key
// of a missing or repeated one) with its line and column.
Result<OpenCodeProject> parse_project(std::string_view text);
Result<OpenCodeSession> parse_session_record(std::string_view text);
Result<OpenCodeMessage> parse_message(std::string_view text);
Result<OpenCodePart> parse_part(std::string_view text);
// A part file read in pieces, its long texts kept in `spool` (see
// strict_record::Options::divert_over); other long strings are read back.
Result<OpenCodePart> read_part(const strict_record::Source& source, strict_record::Spool& spool,
                               std::size_t divert_over);

}  // namespace korvel::providers::opencode
