#pragma once
// Gemini Code's chat file, <gemini home>/tmp/<project hash>/chats/
// session-*.json: one JSON document per session, rewritten whole on every
// change. Read strictly (an unlisted key is skipped, a listed one repeated or
// of the wrong type refuses the file) and converted into the normalized
// transcript, the JSON Lines shape the rest of the program reads.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_util.hpp"

namespace korvel::providers::gemini_code {

struct Thought {
    std::string subject, description, timestamp;
};

struct TokenUsage {
    std::uint32_t input = 0, output = 0, cached = 0, thoughts = 0, tool = 0, total = 0;
};

struct ToolCall {
    std::string id, name;
    std::optional<json> args;
    std::optional<std::vector<json>> result;
    std::optional<std::string> status;
    std::map<std::string, json> extra;  // every other key; never read
};

struct GeminiMessage {
    std::string id, timestamp, type, content;
    std::optional<std::vector<ToolCall>> toolCalls;
    std::optional<std::vector<Thought>> thoughts;  // an empty list is not absent
    std::optional<TokenUsage> tokens;
    std::optional<std::string> model;
};

struct GeminiSession {
    std::string sessionId, projectHash, startTime, lastUpdated;
    std::vector<GeminiMessage> messages;
};

// "session-*.json", valid UTF-8: the name of a chat file in a chats directory.
bool is_chat_file_name(std::string_view name);

// The whole text of a chat file; the error names the first problem with its
// line and column.
Result<GeminiSession> parse_session(std::string_view text);

json to_json(const Thought& t);
json to_json(const TokenUsage& t);

// The normalized transcript: one compact line per tool use, tool result and
// message, keys in byte order, "cwd" the given working directory or null.
// Lines joined by "\n", none after the last.
Result<std::string> to_jsonl(const GeminiSession& session, const std::optional<std::string>& cwd);

// The inner "content" of a tool-result line.
json tool_result_content(const std::vector<json>& result);

}  // namespace korvel::providers::gemini_code
