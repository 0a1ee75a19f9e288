#include "providers/gemini_code/chat_file.hpp"

#include <nlohmann/json.hpp>

#include "util/strict_record.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

namespace {

namespace sr = strict_record;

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

std::string text_or_empty(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reader has checked every type; these only move the values out.
std::string take_text(json& obj, const char* key) { return std::move(obj[key].get_ref<std::string&>()); }

std::optional<std::string> take_optional_text(json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
}

std::uint32_t count(const json& obj, const char* key) { return static_cast<std::uint32_t>(obj[key].get<std::uint64_t>()); }

ToolCall take_call(json& o) {
    ToolCall c;
    c.id = take_text(o, "id");
    c.name = take_text(o, "name");
    c.status = take_optional_text(o, "status");
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string& k = it.key();
        if (k == "id" || k == "name" || k == "status") continue;
        if (k == "args") {
            c.args = std::move(*it);
        } else if (k == "result") {
            c.result = std::vector<json>();
            for (auto& part : *it) c.result->push_back(std::move(part));
        } else {
            c.extra.emplace(k, std::move(*it));
        }
    }
    return c;
}

GeminiMessage take_message(json& o) {
    GeminiMessage m;
    m.id = take_text(o, "id");
    m.timestamp = take_text(o, "timestamp");
    m.type = take_text(o, "type");
    m.content = take_text(o, "content");
    m.model = take_optional_text(o, "model");
    if (auto it = o.find("toolCalls"); it != o.end()) {
        m.toolCalls.emplace();
        for (auto& c : *it) m.toolCalls->push_back(take_call(c));
    }
    if (auto it = o.find("thoughts"); it != o.end()) {
        m.thoughts.emplace();
        for (auto& t : *it)
            m.thoughts->push_back({take_text(t, "subject"), take_text(t, "description"), take_text(t, "timestamp")});
    }
    if (auto it = o.find("tokens"); it != o.end()) {
        const json& t = *it;
        m.tokens = TokenUsage{count(t, "input"),    count(t, "output"), count(t, "cached"),
                              count(t, "thoughts"), count(t, "tool"),   count(t, "total")};
    }
    return m;
}

json line_base(const GeminiMessage& m) {
    json line = json::object();
    line["provider"] = "gemini-code";
    line["timestamp"] = m.timestamp;
    return line;
}

void append_line(std::string& out, const json& line) {
    if (!out.empty()) out += '\n';
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_chat_file_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("session-") && name.ends_with(".json");
}

namespace {

template <typename Input>
Result<ChatHead> read_with(const Input& input, const MessageSink& sink) {
    ChatHead so_far;
    sr::Options options;
    options.element_values = kMessageValues;
    options.on_element = [&](json& element, const json& outer) -> Status {
        // The head's keys met so far, taken once each (they are never repeated).
        if (so_far.sessionId.empty()) so_far.sessionId = text_or_empty(outer, "sessionId");
        if (so_far.projectHash.empty()) so_far.projectHash = text_or_empty(outer, "projectHash");
        if (so_far.startTime.empty()) so_far.startTime = text_or_empty(outer, "startTime");
        GeminiMessage m = take_message(element);
        element = json();
        return sink(m, so_far);
    };
    auto doc = sr::read(input, session_shape(), options);
    if (!doc) return std::move(doc).take_error();
    json& o = *doc;
    ChatHead head;
    head.sessionId = take_text(o, "sessionId");
    head.projectHash = take_text(o, "projectHash");
    head.startTime = take_text(o, "startTime");
    head.lastUpdated = take_optional_text(o, "lastUpdated");
    return head;
}

}  // namespace

Result<ChatHead> read_chat(const strict_record::Source& source, const MessageSink& sink) {
    return read_with(source, sink);
}

Result<GeminiSession> parse_session(std::string_view text) {
    GeminiSession s;
    auto head = read_with(text, [&](GeminiMessage& m, const ChatHead&) -> Status {
        s.messages.push_back(std::move(m));
        return {};
    });
    if (!head) return std::move(head).take_error();
    static_cast<ChatHead&>(s) = std::move(head).value();
    return s;
}

json to_json(const Thought& t) {
    return json{{"subject", t.subject}, {"description", t.description}, {"timestamp", t.timestamp}};
}

json to_json(const TokenUsage& t) {
    return json{{"input", t.input},       {"output", t.output}, {"cached", t.cached},
                {"thoughts", t.thoughts}, {"tool", t.tool},     {"total", t.total}};
}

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
                c.result.reset();
                res["message"] = {{"content", json::array({std::move(r)})}, {"role", "assistant"}};
                res["type"] = "tool_result";
                res["uuid"] = c.id + "_result";
                KORVEL_TRY(emit(res));
            }
        }
        if (m.content.empty() && !m.thoughts) return {};
        json line = line_base(m);
        if (m.model) line["gemini_model"] = std::move(*m.model);
        if (m.thoughts) {
            json list = json::array();
            for (const auto& t : *m.thoughts) list.push_back(to_json(t));
            line["gemini_thoughts"] = std::move(list);
        }
        if (m.tokens) line["gemini_tokens"] = to_json(*m.tokens);
        const bool user = m.type == "user";
        line["message"] = {{"content", std::move(m.content)}, {"role", user ? "user" : "assistant"}};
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
