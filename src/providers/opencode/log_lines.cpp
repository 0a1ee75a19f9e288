/*
 * Turns one line of JSON into a log entry named after the last component of its worktree, or gives
 * nothing when the line is not an object with a string worktree.
 */
#include "providers/opencode/log_lines.hpp"

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "json/json_util.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::opencode {

std::optional<logging::LogEntry> convert_log_line(std::string_view line) {
    auto pv = parse_json_strict_sorted(line);
    if (!pv || !pv->is_object()) return std::nullopt;
    const json& v = *pv;
    auto wt = v.find("worktree");
    if (wt == v.end() || !wt->is_string()) return std::nullopt;
    std::string worktree = wt->get<std::string>();
    logging::LogEntry e;
    e.level = "INFO";
    e.provider = "opencode";
    std::optional<std::string> ts;
    if (auto t = v.find("time"); t != v.end() && t->is_object()) {
        const json* chosen = nullptr;
        if (t->contains("updated"))
            chosen = &(*t)["updated"];
        else if (t->contains("created"))
            chosen = &(*t)["created"];
        // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it counts
        // as no time and the current time is used.
        bool fits = chosen && chosen->is_number_integer() &&
                    !(chosen->is_number_unsigned() && chosen->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
        if (fits) ts = format_rfc3339_millis(chosen->get<std::int64_t>());
    }
    e.timestamp = ts ? *ts : format_rfc3339(now_utc());
    std::string last = std::filesystem::path(worktree).filename().string();
    // A worktree of "/" or one ending in a slash has an empty filename, so it is shown as unknown.
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) last = "unknown";
    e.message = "Project: " + last + " at " + worktree;
    e.details = v;
    return e;
}

}  // namespace korvel::providers::opencode
