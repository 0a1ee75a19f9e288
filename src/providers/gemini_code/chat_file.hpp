#pragma once
// Gemini Code's chat file, <gemini home>/tmp/<project hash>/chats/
// session-*.json: one JSON document per session, rewritten whole on every
// change. Read strictly (an unlisted key is skipped, a listed one repeated or
// of the wrong type refuses the file) and converted into the normalized
// transcript, the JSON Lines shape the rest of the program reads. A chat may
// be long: it is read in one pass, one message at a time.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "json/strict_record.hpp"

namespace korvel::providers::gemini_code {

// A text too long to hold (read with a spool, see read_chat) is in the
// spool; its field then holds only its first kTextPrefix bytes, for what
// looks into it (the working-directory search), and its reference says
// where the whole text is. Only a message's content and a thought's
// description are kept so; other texts are short by nature and read back.
inline constexpr std::size_t kTextPrefix = 64u << 10;

struct Thought {
    std::string subject, description, timestamp;
    std::optional<strict_record::TextRef> description_ref;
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
    std::optional<strict_record::TextRef> content_ref;
    std::optional<std::vector<ToolCall>> toolCalls;
    std::optional<std::vector<Thought>> thoughts;  // an empty list is not absent
    std::optional<TokenUsage> tokens;
    std::optional<std::string> model;
};

// What a chat holds besides its messages. Only the times are optional of
// the keys Gemini Code writes: a chat without "lastUpdated" is still one.
struct ChatHead {
    std::string sessionId, projectHash, startTime;
    std::optional<std::string> lastUpdated;
};

struct GeminiSession : ChatHead {
    std::vector<GeminiMessage> messages;
};

// Values one message may hold (its own, its calls', their arguments' and
// results'); a message with more refuses the file, so that it never fills
// memory.
inline constexpr std::size_t kMessageValues = 1u << 18;

// Called with each message in file order once it is read whole; it may
// take what it needs out of the message. A failure ends the read with it.
// `head` holds the keys met before the messages (the rest stay empty).
using MessageSink = std::function<Status(GeminiMessage& message, const ChatHead& head)>;

// Reads a chat in one pass, never holding more than one message; the same
// rules as parse_session. The source's errors (a stop, a failed read) end
// the read as they stand. With a spool, a string longer than `divert_over`
// bytes is not held either: the texts that keep references to it (see
// kTextPrefix) need the spool as long as they are used.
Result<ChatHead> read_chat(const strict_record::Source& source, const MessageSink& sink,
                           strict_record::Spool* spool = nullptr, std::size_t divert_over = 1u << 20);

// "session-*.json", valid UTF-8: the name of a chat file in a chats directory.
bool is_chat_file_name(std::string_view name);

// The whole text of a chat file; the error names the first problem with its
// line and column.
Result<GeminiSession> parse_session(std::string_view text);

// A thought's description as a reference when it is one (see text_ref).
json to_json(const Thought& t);
json to_json(const TokenUsage& t);

// The normalized transcript: one compact line per tool use, tool result and
// message, keys in byte order, "cwd" the given working directory or null.
// Lines joined by "\n", none after the last.
Result<std::string> to_jsonl(const GeminiSession& session, const std::optional<std::string>& cwd);

// The transcript lines of one message, in order, each without its "cwd"
// and "sessionId" (the same for every line of a chat, and known only once
// the whole chat is read). The texts are moved out of the message; a text
// kept in a spool is a reference there (see strict_record::text_ref).
Status message_lines(GeminiMessage& message, const std::function<Status(json& line)>& emit);

// The inner "content" of a tool-result line.
json tool_result_content(const std::vector<json>& result);

}  // namespace korvel::providers::gemini_code
