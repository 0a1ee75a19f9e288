/*
 * Converts one line of a Codex session file into a log entry, with a short message chosen by the
 * line's type and the whole JSON value kept as details; a line that does not parse gives nothing.
 */
#include "providers/codex/log_lines.hpp"

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "json/json_util.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::codex {

std::optional<logging::LogEntry> convert_log_line(std::string_view line) {
    auto pv = parse_json_strict_sorted(line);
    if (!pv) return std::nullopt;
    const json& v = *pv;
    logging::LogEntry e;
    // A line without a text timestamp is given the current time.
    e.timestamp = (v.is_object() && v.contains("timestamp") && v["timestamp"].is_string())
                      ? v["timestamp"].get<std::string>()
                      : format_rfc3339(now_utc());
    e.level = "INFO";
    e.provider = "codex";
    // Checks before it indexes, because operator[] on a const json needs an existing key. A
    // payload that is null or lacks the key therefore reads as "unknown".
    auto text_of = [](const json& o, const char* k) -> std::string {
        if (o.is_object() && o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
        return "unknown";
    };
    std::string type = text_of(v, "type");
    bool has_payload = v.is_object() && v.contains("payload");
    if (type == "session_meta" && v.is_object() && v["type"].is_string()) {
        e.message = has_payload ? "Session started: " + text_of(v["payload"], "id") + " in " + text_of(v["payload"], "cwd")
                                : "Session metadata";
    } else if (type == "response_item" && v.is_object() && v["type"].is_string()) {
        e.message = has_payload ? "Message from " + text_of(v["payload"], "role") : "Response item";
    } else {
        // Also reached by JSON that is not an object: an array gives "Codex event: unknown".
        e.message = "Codex event: " + type;
    }
    e.details = v;
    return e;
}

}  // namespace korvel::providers::codex
