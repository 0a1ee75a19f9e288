/*
 * Turns the text of a chat into messages, and messages into transcript lines. A static shape
 * steers the strict reader, which calls back for each finished element of "messages"; the callback
 * moves the JSON values into a GeminiMessage and passes it to the caller's sink with the head keys
 * met so far. Streamed and in-memory reads share this path and differ in their input and in
 * whether a spool backs long texts. The way out is shared too: a message is broken into lines
 * handed to an emit callback, which is where "cwd" and "sessionId" get added. JSON exceptions are
 * caught along the way and returned as errors.
 */
#include "providers/gemini_code/chat_file.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_record.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

namespace {

namespace sr = strict_record;

// Record entries point at the shapes of their values, so the inner shapes are static as well and
// are built before the ones that refer to them. The flag in each entry says whether the key must
// be present; the code that takes values out relies on it.
const sr::Shape& session_shape() {
    static const sr::Shape thought = sr::record({
        {"subject", &sr::text(), true},
        {"description", &sr::text(), true},
        {"timestamp", &sr::text(), true},
    });
    static const sr::Shape tokens = sr::record({
        {"input", &sr::u32(), true},
        {"output", &sr::u32(), true},
        {"cached", &sr::u32(), true},
        {"thoughts", &sr::u32(), true},
        {"tool", &sr::u32(), true},
        {"total", &sr::u32(), true},
    });
    static const sr::Shape result = sr::list_of(sr::any_value());
    // Unlike the other records, a call keeps keys that are not listed here, and they end up in
    // ToolCall::extra.
    static const sr::Shape call = sr::record(
        {
            {"id", &sr::text(), true},
            {"name", &sr::text(), true},
            {"args", &sr::any_value(), false},
            {"result", &result, false},
            {"status", &sr::text(), false},
        },
        /*keep_unlisted=*/true);
    static const sr::Shape calls = sr::list_of(call);
    static const sr::Shape thoughts = sr::list_of(thought);
    static const sr::Shape message = sr::record({
        {"id", &sr::text(), true},
        {"timestamp", &sr::text(), true},
        {"type", &sr::text(), true},
        {"content", &sr::text(), true},
        {"toolCalls", &calls, false},
        {"thoughts", &thoughts, false},
        {"tokens", &tokens, false},
        {"model", &sr::text(), false},
    });
    // Streamed: each element goes to on_element as soon as it is complete, instead of the list
    // being gathered first.
    static const sr::Shape messages = sr::streamed_list_of(message);
    static const sr::Shape session = sr::record({
        {"sessionId", &sr::text(), true},
        {"projectHash", &sr::text(), true},
        {"startTime", &sr::text(), true},
        {"lastUpdated", &sr::text(), false},
        {"messages", &messages, true},
    });
    return session;
}

// What the reader kept: a string, or a reference to a spool.
class Taker {
public:
    explicit Taker(const sr::Spool* spool) : spool_(spool) {}

    // Copies instead of moving, because the outer object is still being read and the final head is
    // taken from it afterwards. A key not met yet gives an empty string.
    std::string text_or_empty(const json& obj, const char* key) const {
        auto it = obj.find(key);
        if (it == obj.end()) return {};
        if (it->is_string()) return it->get<std::string>();
        std::string s;
        whole(*it, s);
        return s;
    }

    // The reader has checked every type; these only move the values out
    // (a short text kept in the spool is read back whole).
    std::string take_text(json& obj, const char* key) const {
        // The key must be one the shape requires: on a missing key, operator[] would insert a
        // null, which holds no string to move out.
        std::string s;
        whole(obj[key], s);
        return s;
    }
    std::optional<std::string> take_optional_text(json& obj, const char* key) const {
        auto it = obj.find(key);
        if (it == obj.end()) return std::nullopt;
        std::string s;
        whole(*it, s);
        return s;
    }
    // A text that may stay in the spool: its prefix, and its reference.
    std::string take_long_text(json& obj, const char* key, std::optional<sr::TextRef>& ref) const {
        json& v = obj[key];
        // With a reference, the field gets at most 65536 bytes and `ref` stays set, so a 3 MiB
        // content diverted at 1 MiB leaves a 64 KiB prefix here. Without one, the whole string is
        // moved out.
        ref = sr::text_ref(v);
        if (!ref) return std::move(v.get_ref<std::string&>());
        return read(*ref, kTextPrefix);
    }

    // Arguments, results and unlisted values are moved over as the reader left them; only the id,
    // name and status are turned into plain strings.
    ToolCall take_call(json& o) const {
        ToolCall c;
        c.id = take_text(o, "id");
        c.name = take_text(o, "name");
        c.status = take_optional_text(o, "status");
        for (auto it = o.begin(); it != o.end(); ++it) {
            const std::string& k = it.key();
            // These three were moved from above and would otherwise land in `extra` as emptied
            // values.
            if (k == "id" || k == "name" || k == "status") continue;
            if (k == "args") {
                c.args = std::move(*it);
            } else if (k == "result") {
                // Set before the loop so that "result": [] stays distinct from no result: the
                // former still produces a tool_result line, with [] as its content.
                c.result = std::vector<json>();
                for (auto& part : *it) c.result->push_back(std::move(part));
            } else {
                c.extra.emplace(k, std::move(*it));
            }
        }
        return c;
    }

    GeminiMessage take_message(json& o) const {
        GeminiMessage m;
        m.id = take_text(o, "id");
        m.timestamp = take_text(o, "timestamp");
        m.type = take_text(o, "type");
        m.content = take_long_text(o, "content", m.content_ref);
        m.model = take_optional_text(o, "model");
        if (auto it = o.find("toolCalls"); it != o.end()) {
            m.toolCalls.emplace();
            for (auto& c : *it) m.toolCalls->push_back(take_call(c));
        }
        if (auto it = o.find("thoughts"); it != o.end()) {
            // Engaged even for an empty list, which is enough for message_lines to write a line
            // for a message without text.
            m.thoughts.emplace();
            for (auto& t : *it) {
                Thought th;
                th.subject = take_text(t, "subject");
                th.description = take_long_text(t, "description", th.description_ref);
                th.timestamp = take_text(t, "timestamp");
                m.thoughts->push_back(std::move(th));
            }
        }
        if (auto it = o.find("tokens"); it != o.end()) {
            const json& t = *it;
            m.tokens = TokenUsage{count(t, "input"),    count(t, "output"), count(t, "cached"),
                                  count(t, "thoughts"), count(t, "tool"),   count(t, "total")};
        }
        return m;
    }

private:
    // Operator[] on a const object needs the key to exist, and the cast needs a value that fits 32
    // bits; the tokens shape demands both for all six counts.
    static std::uint32_t count(const json& obj, const char* key) {
        return static_cast<std::uint32_t>(obj[key].get<std::uint64_t>());
    }
    void whole(json& v, std::string& out) const {
        if (auto ref = sr::text_ref(v))
            out = read(*ref, SIZE_MAX);
        else
            out = std::move(v.get_ref<std::string&>());
    }
    // For a const value the string is copied; anything that is neither a reference nor a string
    // leaves `out` as it was.
    void whole(const json& v, std::string& out) const {
        if (auto ref = sr::text_ref(v))
            out = read(*ref, SIZE_MAX);
        else if (v.is_string())
            out = v.get<std::string>();
    }
    std::string read(const sr::TextRef& ref, std::size_t max) const {
        // Thrown, not returned, so the takers can hand back plain values; read_with catches it and
        // makes it ErrorCode::Other.
        if (!spool_) throw std::runtime_error("a text reference without its spool");
        auto t = sr::text_prefix(*spool_, ref, max);
        if (!t) throw std::runtime_error(t.error());
        return std::move(t).value();
    }
    const sr::Spool* spool_;
};

json line_base(const GeminiMessage& m) {
    json line = json::object();
    line["provider"] = "gemini-code";
    line["timestamp"] = m.timestamp;
    return line;
}

// The newline goes before every line but the first, so none trails. Compact output escapes line
// breaks inside strings, which keeps one record on one line, and invalid UTF-8 is replaced instead
// of making dump throw.
void append_line(std::string& out, const json& line) {
    if (!out.empty()) out += '\n';
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Nothing has to stand between the two ends: "session-.json" passes, "session-a.json.tmp" does
// not.
bool is_chat_file_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("session-") && name.ends_with(".json");
}

namespace {

// The sink runs during the read, so it may already have received messages when a later part of the
// file is refused; a caller must discard them if this returns an error.
template <typename Input>
Result<ChatHead> read_with(const Input& input, const MessageSink& sink, sr::Spool* spool, std::size_t divert_over) {
    ChatHead so_far;
    const Taker take(spool);
    sr::Options options;
    options.element_values = kMessageValues;
    options.spool = spool;
    options.divert_over = divert_over;
    options.on_element = [&](json& element, const json& outer) -> Status {
        try {
            // The head's keys met so far, taken once each (they are never repeated).
            if (so_far.sessionId.empty()) so_far.sessionId = take.text_or_empty(outer, "sessionId");
            if (so_far.projectHash.empty()) so_far.projectHash = take.text_or_empty(outer, "projectHash");
            if (so_far.startTime.empty()) so_far.startTime = take.text_or_empty(outer, "startTime");
            GeminiMessage m = take.take_message(element);
            // Frees the element's JSON before the sink runs, so the message is not held in two
            // forms while its lines are made.
            element = json();
            return sink(m, so_far);
        } catch (const std::exception& e) {
            return err(ErrorCode::Other, e.what());
        }
    };
    auto doc = sr::read(input, session_shape(), options);
    if (!doc) return std::move(doc).take_error();
    json& o = *doc;
    // Taken afresh from the finished document, not from `so_far`: a key written after "messages"
    // was still empty there.
    ChatHead head;
    try {
        head.sessionId = take.take_text(o, "sessionId");
        head.projectHash = take.take_text(o, "projectHash");
        head.startTime = take.take_text(o, "startTime");
        head.lastUpdated = take.take_optional_text(o, "lastUpdated");
    } catch (const std::exception& e) {
        return err(ErrorCode::Other, e.what());
    }
    return head;
}

}  // namespace

Result<ChatHead> read_chat(const strict_record::Source& source, const MessageSink& sink, strict_record::Spool* spool,
                           std::size_t divert_over) {
    return read_with(source, sink, spool, divert_over);
}

// Reads without a spool, so no text becomes a reference and every string is held whole. On an
// error the messages gathered so far are dropped with `s`.
Result<GeminiSession> parse_session(std::string_view text) {
    GeminiSession s;
    auto head = read_with(
        text,
        [&](GeminiMessage& m, const ChatHead&) -> Status {
            s.messages.push_back(std::move(m));
            return {};
        },
        nullptr, 0);
    if (!head) return std::move(head).take_error();
    // Assigns just the base part, leaving the gathered messages in place.
    static_cast<ChatHead&>(s) = std::move(head).value();
    return s;
}

json to_json(const Thought& t) {
    return json{{"subject", t.subject},
                {"description", t.description_ref ? sr::to_json(*t.description_ref) : json(t.description)},
                {"timestamp", t.timestamp}};
}

json to_json(const TokenUsage& t) {
    return json{{"input", t.input},       {"output", t.output}, {"cached", t.cached},
                {"thoughts", t.thoughts}, {"tool", t.tool},     {"total", t.total}};
}

// Unwraps functionResponse.response.output of the first part and stops at the deepest level it can
// reach. [{"functionResponse":{"response":{"output":"ok"}}}] gives "ok"; with {"error":"x"} as the
// response, that object is returned; a first part without "functionResponse" gives the whole list.
// Once the first part has that key, later parts are not included.
json tool_result_content(const std::vector<json>& result) {
    if (result.empty()) return json::array();
    const json& first = result.front();
    auto whole = [&] { return json(result); };
    if (!first.is_object()) return whole();
    auto fr = first.find("functionResponse");
    if (fr == first.end()) return whole();
    if (!fr->is_object()) return *fr;
    auto resp = fr->find("response");
    if (resp == fr->end()) return *fr;
    if (!resp->is_object()) return *resp;
    auto out = resp->find("output");
    if (out == resp->end()) return *resp;
    return *out;
}

// Each call gives its use line, then its result line if it has one, and the message's own line
// comes last: two calls, the first with a result, plus some text make four lines. A failing emit
// stops the rest, but lines already emitted stay emitted.
Status message_lines(GeminiMessage& m, const std::function<Status(json& line)>& emit) {
    try {
        if (m.toolCalls) {
            for (auto& c : *m.toolCalls) {
                json use = line_base(m);
                json item = {{"id", c.id},
                             {"input", c.args ? std::move(*c.args) : json::object()},
                             {"name", c.name},
                             {"type", "tool_use"}};
                use["message"] = {{"content", json::array({std::move(item)})}, {"role", "assistant"}};
                use["type"] = "assistant";
                use["uuid"] = c.id;
                KORVEL_TRY(emit(use));
                if (!c.result) continue;
                json res = line_base(m);
                json r = {{"content", tool_result_content(*c.result)}, {"tool_use_id", c.id}, {"type", "tool_result"}};
                // The content was copied into `r`, so the original is released before emit runs.
                c.result.reset();
                res["message"] = {{"content", json::array({std::move(r)})}, {"role", "assistant"}};
                res["type"] = "tool_result";
                res["uuid"] = c.id + "_result";
                KORVEL_TRY(emit(res));
            }
        }
        // A message that only carries calls ends here; its model and token counts alone do not
        // earn it a line.
        if (m.content.empty() && !m.content_ref && !m.thoughts) return {};
        json line = line_base(m);
        if (m.model) line["gemini_model"] = std::move(*m.model);
        if (m.thoughts) {
            json list = json::array();
            for (const auto& t : *m.thoughts) list.push_back(to_json(t));
            line["gemini_thoughts"] = std::move(list);
        }
        if (m.tokens) line["gemini_tokens"] = to_json(*m.tokens);
        // Decided before m.type is moved into the line below. Every type other than "user" gets
        // the assistant role.
        const bool user = m.type == "user";
        json content = m.content_ref ? sr::to_json(*m.content_ref) : json(std::move(m.content));
        line["message"] = {{"content", std::move(content)}, {"role", user ? "user" : "assistant"}};
        line["type"] = std::move(m.type);
        line["uuid"] = std::move(m.id);
        return emit(line);
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

Result<std::string> to_jsonl(const GeminiSession& session, const std::optional<std::string>& cwd) {
    std::string out;
    const json where = cwd ? json(*cwd) : json(nullptr);
    for (const auto& original : session.messages) {
        // message_lines empties what it is given, so it works on a copy and the session stays
        // usable.
        GeminiMessage m = original;
        KORVEL_TRY(message_lines(m, [&](json& line) -> Status {
            line["cwd"] = where;
            line["sessionId"] = session.sessionId;
            try {
                append_line(out, line);
            } catch (const std::exception& e) {
                return err(e.what());
            }
            return {};
        }));
    }
    return out;
}

}  // namespace korvel::providers::gemini_code
