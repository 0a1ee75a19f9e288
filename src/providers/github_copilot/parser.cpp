/*
 * Reads Copilot session documents and the Copilot configuration into typed values, and finds a
 * session's project by matching paths named in its timeline against the configured trusted
 * folders. A session can be read whole or as a stream; both ways use the same readers for
 * messages, timeline entries and head members, so they refuse the same wrong elements with the
 * same positions. The first wrong element refuses the whole document. Project detection is lenient
 * instead: an entry it cannot use counts as no match.
 */
#include <nlohmann/json.hpp>

#include "providers/github_copilot/parser.hpp"
#include "util/file_io.hpp"

#include <sys/stat.h>

#include "providers/homes.hpp"
#include "settings.hpp"

namespace korvel::providers::github_copilot {
namespace {

// Prefixes a member error with where it sits, so a refused document says
// which element was wrong.
Error at(const std::string& where, const std::string& message) { return err(message + " at " + where); }

// A missing `tool_calls` gives an empty list, but a present one must be an array, so null is
// refused. Positions grow with depth: a call without a function name in the third message reads
// "... at chatMessages[2].tool_calls[0].function".
Result<std::vector<CopilotToolCall>> read_tool_calls(const ojson& msg, const std::string& where) {
    std::vector<CopilotToolCall> out;
    auto it = msg.find("tool_calls");
    if (it == msg.end()) return out;
    if (!it->is_array())
        return at(where, "invalid type for `tool_calls`: " + json_type_name(*it) + ", expected an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
        const ojson& c = (*it)[i];
        std::string w = where + ".tool_calls[" + std::to_string(i) + "]";
        if (auto s = require_object(c); !s) return at(w, s.error());
        CopilotToolCall call;
        auto id = read_required_string(c, "id");
        if (!id) return at(w, id.error());
        auto type = read_required_string(c, "type");
        if (!type) return at(w, type.error());
        auto fn = c.find("function");
        if (fn == c.end()) return at(w, "missing field `function`");
        if (auto s = require_object(*fn); !s) return at(w + ".function", s.error());
        auto name = read_required_string(*fn, "name");
        if (!name) return at(w + ".function", name.error());
        auto args = read_required_string(*fn, "arguments");
        if (!args) return at(w + ".function", args.error());
        call.id = std::move(*id);
        call.type = std::move(*type);
        call.function = {std::move(*name), std::move(*args)};
        out.push_back(std::move(call));
    }
    return out;
}

Result<CopilotChatMessage> read_message(const ojson& m, const std::string& where) {
    if (auto s = require_object(m); !s) return at(where, s.error());
    CopilotChatMessage msg;
    auto role = read_required_string(m, "role");
    if (!role) return at(where, role.error());
    auto content = read_optional_string(m, "content");
    if (!content) return at(where, content.error());
    auto calls = read_tool_calls(m, where);
    // Passed on as it is, because read_tool_calls has already added the position; wrapping it in
    // at() would name the place twice.
    if (!calls) return std::move(calls).take_error();
    msg.role = std::move(*role);
    msg.content = std::move(*content);
    msg.tool_calls = std::move(*calls);
    return msg;
}

// Only `timestamp` is checked for its type. The other members are kept under their own keys
// whatever they hold, so users of `other` must test types themselves, as
// detect_project_and_cwd_from_entry does.
Result<TimelineEntry> read_timeline_entry(const ojson& e, const std::string& where) {
    if (auto s = require_object(e); !s) return at(where, s.error());
    TimelineEntry entry;
    auto ts = read_optional_string(e, "timestamp");
    if (!ts) return at(where, ts.error());
    entry.timestamp = std::move(*ts);
    for (auto it = e.begin(); it != e.end(); ++it) {
        if (it.key() == "timestamp") continue;
        entry.other[it.key()] = json(it.value());
    }
    return entry;
}

// Drops trailing '/' so "/a/proj/" and "/a/proj" compare alike; "/" stays.
std::string_view trim_slashes(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

// The last component of a folder, used as a project's name: "/home/u/proj/" and "proj" both give
// "proj". Nothing comes back for "", "/" or a path ending in "." or "..", since none of these
// names a project.
std::optional<std::string> folder_name(std::string_view folder) {
    std::string_view t = trim_slashes(folder);
    if (t.empty() || t == "/") return std::nullopt;
    auto pos = t.rfind('/');
    std::string_view name = pos == std::string_view::npos ? t : t.substr(pos + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

namespace {

// Whether `folder` is `path` or one of its ancestors, component by component.
bool contains_path(std::string_view folder, std::string_view path) {
    std::string_view f = trim_slashes(folder);
    // An empty folder would otherwise pass as a prefix of every path, and f.back() below needs at
    // least one character.
    if (f.empty()) return false;
    if (path.compare(0, f.size(), f) != 0) return false;
    if (path.size() == f.size()) return true;
    // The prefix must end at a component border: "/a/proj" holds "/a/proj/x" but not "/a/project",
    // whose next character is 'e'. The folder "/" ends in a slash itself, so it holds every
    // absolute path.
    return f.back() == '/' || path[f.size()] == '/';
}

// The members of a session document outside its lists, and that it has
// a list of chat messages.
Status read_head(const ojson& v, std::string& session_id, std::string& start_time) {
    KORVEL_TRY(require_object(v));
    auto id = read_required_string(v, "sessionId");
    if (!id) return std::move(id).take_error();
    auto start = read_required_string(v, "startTime");
    if (!start) return std::move(start).take_error();
    session_id = std::move(*id);
    start_time = std::move(*start);
    // Only presence and type are checked here, not the length, because read_session calls this
    // after the elements have already been handed out one by one.
    auto msgs = v.find("chatMessages");
    if (msgs == v.end()) return err("missing field `chatMessages`");
    if (!msgs->is_array())
        return err("invalid type for `chatMessages`: " + json_type_name(*msgs) + ", expected an array");
    return {};
}

}  // namespace

Result<CopilotSession> parse_session(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return std::move(doc).take_error();
    const ojson& v = *doc;
    CopilotSession out;
    KORVEL_TRY(read_head(v, out.session_id, out.start_time));
    // Dereferenced without a test: read_head has just made sure that the member exists and is an
    // array.
    auto msgs = v.find("chatMessages");
    for (std::size_t i = 0; i < msgs->size(); ++i) {
        auto m = read_message((*msgs)[i], "chatMessages[" + std::to_string(i) + "]");
        if (!m) return std::move(m).take_error();
        out.chat_messages.push_back(std::move(*m));
    }

    // Unlike `chatMessages` the timeline may be missing, which leaves it empty; a present one of
    // another type, null included, is refused.
    if (auto tl = v.find("timeline"); tl != v.end()) {
        if (!tl->is_array())
            return err("invalid type for `timeline`: " + json_type_name(*tl) + ", expected an array");
        out.timeline.reserve(tl->size());
        for (std::size_t i = 0; i < tl->size(); ++i) {
            auto e = read_timeline_entry((*tl)[i], "timeline[" + std::to_string(i) + "]");
            if (!e) return std::move(e).take_error();
            out.timeline.push_back(std::move(*e));
        }
    }
    return out;
}

// Reads a session without gathering its lists: messages are checked and dropped, timeline entries
// go to `entry` in turn, and a failure that `entry` returns is handed back to the streaming
// parser. The callback may already have received entries when this returns an error, so the caller
// must not treat them as final before it has the head.
Result<SessionHead> read_session(const ReadSome& read, const std::function<Status(TimelineEntry&&)>& entry) {
    SessionHead head;
    std::size_t messages = 0;
    auto take = [&](const std::string& member, ojson&& element) -> Status {
        if (member == "chatMessages") {
            auto m = read_message(element, "chatMessages[" + std::to_string(messages++) + "]");
            if (!m) return std::move(m).take_error();
            return {};
        }
        // The counter serves as the element's index first and ends up as the number of entries.
        auto e = read_timeline_entry(element, "timeline[" + std::to_string(head.timeline_count++) + "]");
        if (!e) return std::move(e).take_error();
        return entry(std::move(*e));
    };
    static const std::vector<std::string> kStreamed = {"chatMessages", "timeline"};
    auto doc = parse_json_strict_streamed(read, kStreamed, take, head.bytes);
    if (!doc) return std::move(doc).take_error();
    const ojson& v = *doc;
    // Checked only after the stream has ended, since the id and start time may stand behind the
    // lists in the document.
    KORVEL_TRY(read_head(v, head.session_id, head.start_time));
    if (auto tl = v.find("timeline"); tl != v.end() && !tl->is_array())
        return err("invalid type for `timeline`: " + json_type_name(*tl) + ", expected an array");
    return head;
}

// A missing `trusted_folders` gives an empty list, with which no path can match; one of the wrong
// type is an error. Other members are ignored.
Result<CopilotConfig> parse_copilot_config(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return std::move(doc).take_error();
    KORVEL_TRY(require_object(*doc));
    CopilotConfig out;
    if (doc->contains("trusted_folders")) {
        auto list = read_required_string_list(*doc, "trusted_folders");
        if (!list) return std::move(list).take_error();
        out.trusted_folders = std::move(*list);
    }
    return out;
}

Result<CopilotConfig> load_copilot_config() {
    auto home = default_home(provider_facts(ProviderId::GithubCopilot));
    // Without a home directory there is nothing to read, which counts as an empty configuration
    // and not as a failure.
    if (!home) return CopilotConfig{};
    return load_copilot_config(*home / "config.json");
}

Result<CopilotConfig> load_copilot_config(const fs::path& path) {
    struct stat st;
    // Any failed stat counts as no configuration. A file that is there but cannot be read or
    // parsed is reported as an error instead.
    if (::stat(path.c_str(), &st) != 0) return CopilotConfig{};
    auto text = file_io::read_file(path, file_io::kSmallFileBytes);
    if (!text) return err("Failed to read copilot config: " + text.error());
    auto cfg = parse_copilot_config(*text);
    if (!cfg) return err("Failed to parse copilot config: " + cfg.error());
    return cfg;
}

// The deepest trusted folder that holds `path` wins, whatever the order of the list. For
// "/a/b/c.txt" with "/a" and "/a/b/", the trimmed lengths are 2 and 4, so the match is named "b"
// and carries "/a/b/" with its slash as configured. Of two folders equally long the first stays.
std::optional<ProjectMatch> match_trusted_folder_with_cwd(const std::string& path,
                                                          const std::vector<std::string>& trusted_folders) {
    std::optional<ProjectMatch> best;
    std::size_t best_len = 0;
    for (const auto& folder : trusted_folders) {
        std::string expanded = config::expand_tilde(folder);
        if (!contains_path(expanded, path)) continue;
        auto name = folder_name(expanded);
        // The folder "/" holds every absolute path but has no name, so it cannot become a match.
        if (!name) continue;
        std::size_t len = trim_slashes(expanded).size();
        if (!best || len > best_len) {
            best = ProjectMatch{std::move(*name), expanded};
            best_len = len;
        }
    }
    return best;
}

// The arguments may be an object or a string holding one as JSON, so "{\"path\":\"/a/proj/x.c\"}"
// matches the folder "/a/proj" in either form. A string that does not parse, or a `path` that is
// missing or not a string, gives no match.
std::optional<ProjectMatch> detect_project_and_cwd_from_entry(const TimelineEntry& entry,
                                                              const std::vector<std::string>& trusted_folders) {
    auto it = entry.other.find("arguments");
    if (it == entry.other.end()) return std::nullopt;
    // Declared outside the branch because `args` may point at it until the function returns.
    json parsed;
    const json* args = &*it;
    if (it->is_string()) {
        auto p = parse_json_strict_sorted(it->get_ref<const std::string&>());
        if (!p) return std::nullopt;
        parsed = std::move(*p);
        args = &parsed;
    }
    if (!args->is_object()) return std::nullopt;
    auto path = args->find("path");
    if (path == args->end() || !path->is_string()) return std::nullopt;
    return match_trusted_folder_with_cwd(path->get<std::string>(), trusted_folders);
}

// The first entry with a match decides, even when a later entry lies in a deeper trusted folder;
// depth is compared only within one entry's path.
std::optional<ProjectMatch> detect_project_and_cwd_from_timeline(const std::vector<TimelineEntry>& timeline,
                                                                 const std::vector<std::string>& trusted_folders) {
    for (const auto& entry : timeline)
        if (auto m = detect_project_and_cwd_from_entry(entry, trusted_folders)) return m;
    return std::nullopt;
}

}  // namespace korvel::providers::github_copilot
