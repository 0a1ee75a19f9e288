#include "providers/opencode/parser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "logging.hpp"
#include "providers/common.hpp"
#include "providers/session_scanner.hpp"
#include "providers/transcript_cache.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::opencode {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

struct RecordText {
    std::string text;
    std::int64_t mtime_ns = 0;
};

// One record file, whole: a regular file only, opened without blocking and
// never through a symbolic link, at most `cap` bytes, valid UTF-8.
Result<RecordText> read_record(const fs::path& path, std::uint64_t cap = kRecordFileBytes) {
    auto f = file_io::open_regular(path, file_io::Links::Refuse);
    if (!f) return std::move(f).take_error();
    if (f->size > cap)
        return err(ErrorCode::Limit, "File too large: " + std::to_string(f->size) + " bytes (limit " +
                                         std::to_string(cap) + ")");
    RecordText out;
    out.mtime_ns = f->mtime_ns;
    // What was there at open; a file still being written fails to parse.
    auto text = file_io::read_at(f->fd.get(), 0, static_cast<std::size_t>(f->size));
    if (!text) return std::move(text).take_error();
    if (!is_valid_utf8(*text)) return err(ErrorCode::InvalidInput, kNotUtf8);
    out.text = std::move(text).value();
    return out;
}

std::string link_refused(const fs::path& p) {
    return "⚠ Skipping OpenCode path " + path_text(p) + ": it is a symbolic link, which is not followed";
}

}  // namespace

// Links inside the tree are never followed: one could lead a read outside it.
// The storage root itself may be a link (the user's own choice).
OpenCodeParser::TreeEntry OpenCodeParser::tree_entry(const fs::path& p) const {
    struct stat st;
    if (::stat(storage_.c_str(), &st) != 0) return TreeEntry::Missing;
    fs::path cur = storage_;
    for (const auto& c : p.lexically_relative(storage_)) {
        if (c.empty() || c == ".") continue;
        if (c == ".." || !S_ISDIR(st.st_mode)) return TreeEntry::Missing;
        cur /= c;
        if (::lstat(cur.c_str(), &st) != 0) return TreeEntry::Missing;
        if (S_ISLNK(st.st_mode)) {
            warn(link_refused(cur));
            return TreeEntry::Link;
        }
    }
    if (S_ISDIR(st.st_mode)) return TreeEntry::Dir;
    return S_ISREG(st.st_mode) ? TreeEntry::File : TreeEntry::Other;
}

bool OpenCodeParser::is_tree_dir(const fs::path& p) const { return tree_entry(p) == TreeEntry::Dir; }

bool OpenCodeParser::present(const fs::path& p) const {
    auto e = tree_entry(p);
    return e != TreeEntry::Missing && e != TreeEntry::Link;
}

// The record file names of a directory, in listing order; links among them
// are left out with a warning.
Result<std::vector<std::string>> OpenCodeParser::record_files(const fs::path& dir) const {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno_error(errno);
    std::vector<std::string> out;
    while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (!is_record_file_name(name)) continue;
        bool link = ent->d_type == DT_LNK;
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            link = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        }
        if (link) {
            warn(link_refused(dir / name));
            continue;
        }
        out.push_back(std::move(name));
    }
    ::closedir(d);
    return out;
}

namespace {

bool plain(const std::string& id) { return transcript_cache::is_plain_component(id); }

std::string not_plain(const std::string& what, const fs::path& file, const char* key, const std::string& value) {
    return "⚠ Skipping OpenCode " + what + " " + path_text(file) + ": its " + key +
           " is not one plain path component: " + logging::quoted(value);
}

}  // namespace

void warn_in_provider_log(const std::string& message) { watcher_log("opencode", logging::Level::Warn, message); }

bool is_record_file_name(const std::string& name) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

std::string record_id(const std::string& name) { return name.substr(0, name.size() - 5); }

std::string project_name_of(const std::string& worktree) {
    auto name = last_component(worktree);
    return name ? *name : "unknown";
}

std::optional<UtcTime> time_from_millis(std::int64_t millis) {
    // Years 0 to 9999: what RFC 3339 can write.
    constexpr std::int64_t min_ms = -62167219200000LL, max_ms = 253402300799999LL;
    if (millis < min_ms || millis > max_ms) return std::nullopt;
    std::int64_t secs = millis / 1000, rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem * 1'000'000)};
}

std::string format_entry_time(const UtcTime& t) {
    std::string z = database::format_rfc3339_z(t);
    z.pop_back();
    return z + "+00:00";
}

OpenCodeParser::OpenCodeParser(fs::path storage, WarnSink warn) : storage_(std::move(storage)), warn_(std::move(warn)) {}

void OpenCodeParser::warn(const std::string& message) const {
    if (warn_) warn_(message);
}

Result<std::vector<OpenCodeProject>> OpenCodeParser::get_all_projects() const {
    std::vector<OpenCodeProject> out;
    const fs::path dir = storage_ / "project";
    if (!present(dir)) return out;
    auto names = record_files(dir);
    if (!names) return err(names.code(), "Failed to read project directory: " + names.error());
    for (const auto& name : *names) {
        const fs::path file = dir / name;
        auto p = load_project_from_path(file);
        if (!p) {
            std::cerr << "Failed to load project from " << path_text(file) << ": " << p.error() << "\n";
            continue;
        }
        // Its id names its session directory.
        if (!plain(p->id)) {
            warn(not_plain("project", file, "id", p->id));
            continue;
        }
        out.push_back(std::move(p).value());
    }
    return out;
}

Result<std::vector<std::string>> OpenCodeParser::get_sessions_for_project(const std::string& project_id) const {
    std::vector<std::string> out;
    if (!plain(project_id)) return err(ErrorCode::InvalidInput, "Invalid project id: " + logging::quoted(project_id));
    const fs::path dir = storage_ / "session" / project_id;
    if (!present(dir)) return out;
    auto names = record_files(dir);
    if (!names) return err(names.code(), "Failed to read session directory: " + names.error());
    for (const auto& name : *names) {
        std::string id = record_id(name);
        if (is_valid_utf8(id)) out.push_back(std::move(id));
    }
    return out;
}

Result<OpenCodeSession> OpenCodeParser::load_session(const std::string& session_id) const {
    const fs::path base = storage_ / "session";
    if (tree_entry(base) == TreeEntry::Link) return err(ErrorCode::NotFound, "Session " + session_id + " not found");
    auto dirs = session_scanner::list_directory(base);
    if (!dirs) return err(dirs.code(), "Failed to read session base directory: " + dirs.error());
    if (plain(session_id)) {
        for (const auto& dir : *dirs) {
            if (!is_tree_dir(base / dir)) continue;
            const fs::path file = base / dir / (session_id + ".json");
            if (!present(file)) continue;
            auto text = read_record(file);
            if (!text) return err(text.code(), "Failed to read session file: " + text.error());
            auto s = parse_session_record(text->text);
            if (!s) return err(s.code(), "Failed to parse session JSON: " + s.error());
            if (!s->projectID && is_valid_utf8(dir)) s->projectID = dir;
            // Its project id names the project's file.
            if (s->projectID && !plain(*s->projectID)) {
                warn(not_plain("session", file, "projectID", *s->projectID));
                return err(ErrorCode::InvalidInput, "Session " + session_id +
                                                        " has a project ID that is not one plain path component");
            }
            return s;
        }
    }
    return err(ErrorCode::NotFound, "Session " + session_id + " not found");
}

Result<OpenCodeProject> OpenCodeParser::load_project_from_path(const fs::path& path) {
    auto text = read_record(path);
    if (!text) return err(text.code(), "Failed to read project file: " + text.error());
    auto p = parse_project(text->text);
    if (!p) return err(p.code(), "Failed to parse project JSON: " + p.error());
    return p;
}

std::optional<std::string> OpenCodeParser::get_session_for_part(const fs::path& part_path) const {
    if (!part_path.has_parent_path()) return std::nullopt;
    const std::string message_id = part_path.parent_path().filename().native();
    if (!is_valid_utf8(message_id) || !plain(message_id)) return std::nullopt;
    const fs::path base = storage_ / "message";
    if (!present(base)) return std::nullopt;
    auto dirs = session_scanner::list_directory(base);
    if (!dirs) return std::nullopt;
    for (const auto& dir : *dirs) {
        if (!is_tree_dir(base / dir)) continue;
        const fs::path file = base / dir / (message_id + ".json");
        if (!present(file)) continue;
        auto text = read_record(file);
        if (!text) continue;
        auto m = parse_message(text->text);
        if (!m) continue;
        // The caller looks the session up by this id.
        if (!plain(m->sessionID)) {
            warn(not_plain("message", file, "sessionID", m->sessionID));
            continue;
        }
        return std::move(m->sessionID);
    }
    return std::nullopt;
}

std::optional<std::string> OpenCodeParser::get_project_for_session(const std::string& session_id) const {
    auto s = load_session(session_id);
    if (!s) return std::nullopt;
    return std::move(s->projectID);
}

// ---------------------------------------------------------------------------
// Conversion into the normalized transcript.

namespace {

// The JSON text of a string; records are valid UTF-8 by now.
std::string quote(std::string_view s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

UtcTime plus_one_milli(UtcTime t) {
    t.nanos += 1'000'000;
    if (t.nanos >= 1'000'000'000) {
        t.nanos -= 1'000'000'000;
        t.secs += 1;
    }
    return t;
}

UtcTime time_from_nanos(std::int64_t ns) {
    std::int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

bool earlier(const UtcTime& a, const UtcTime& b) { return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos; }

std::optional<std::int64_t> first_time(const OpenCodeTime& t) {
    for (const auto* v : {&t.created, &t.completed, &t.initialized, &t.updated})
        if (*v) return **v;
    return std::nullopt;
}

struct Message {
    OpenCodeMessage record;
    std::int64_t file_mtime_ns = 0;
    std::int64_t sort_key = 0;
};

struct Part {
    OpenCodePart record;
    std::int64_t sort_key = 0;
};

struct Entry {
    UtcTime time;
    std::string line;
};

std::string entry_line(const std::string& session_id, const UtcTime& time, const std::string& type,
                       const std::string& role, const std::string& content, const std::string& cwd_json) {
    std::string line;
    line.reserve(content.size() + 160);
    line += "{\"sessionId\":";
    line += quote(session_id);
    line += ",\"timestamp\":\"";
    line += format_entry_time(time);
    line += "\",\"type\":";
    line += quote(type);
    line += ",\"message\":{\"role\":";
    line += quote(role);
    line += ",\"content\":[";
    line += content;
    line += "]},\"cwd\":";
    line += cwd_json;
    line += '}';
    return line;
}

// Counts what a conversion reads, against its bound.
class ReadBudget {
public:
    explicit ReadBudget(const std::string& session_id) : session_id_(session_id) {}
    Status take(std::uint64_t bytes) {
        used_ += bytes;
        if (used_ > kSessionRecordBytes)
            return err(ErrorCode::Limit, "Session " + session_id_ + " is too large: its records exceed " +
                                             std::to_string(kSessionRecordBytes) + " bytes");
        return {};
    }

private:
    const std::string& session_id_;
    std::uint64_t used_ = 0;
};

}  // namespace

Result<ParsedSession> OpenCodeParser::parse_session(const std::string& session_id) const {
    auto session = load_session(session_id);
    if (!session) return std::move(session).take_error();
    if (!session->projectID) return err(ErrorCode::InvalidInput, "Session " + session_id + " has no project ID");
    const fs::path project_file = storage_ / "project" / (*session->projectID + ".json");
    if (tree_entry(project_file) == TreeEntry::Link)
        return err(ErrorCode::InvalidInput, "Failed to read project file: symbolic link not followed");
    auto project = load_project_from_path(project_file);
    if (!project) return std::move(project).take_error();

    ParsedSession out;
    out.session_id = session_id;
    out.project_name = project_name_of(project->worktree);
    out.cwd = project->worktree;
    const std::string cwd_json = quote(out.cwd);
    ReadBudget budget(session_id);

    // The messages, by their first time; a message without one sorts first.
    std::vector<Message> messages;
    const fs::path message_dir = storage_ / "message" / session_id;
    if (present(message_dir)) {
        auto names = record_files(message_dir);
        if (!names) return err(names.code(), "Failed to read message directory: " + names.error());
        for (const auto& name : *names) {
            const fs::path file = message_dir / name;
            auto text = read_record(file);
            if (!text) return err(text.code(), "Failed to read message file: " + text.error());
            KORVEL_TRY(budget.take(text->text.size()));
            auto m = parse_message(text->text);
            if (!m) return err(m.code(), "Failed to parse message JSON: " + m.error());
            // Its id names its part directory.
            if (!plain(m->id)) {
                warn(not_plain("message", file, "id", m->id));
                continue;
            }
            std::int64_t key = first_time(m->time).value_or(0);
            messages.push_back({std::move(m).value(), text->mtime_ns, key});
        }
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.sort_key < b.sort_key; });

    std::vector<Entry> entries;
    std::int64_t input = 0, output = 0, reasoning = 0, cache_write = 0, cache_read = 0;
    double cost = 0;
    for (const auto& msg : messages) {
        std::vector<Part> parts;
        const fs::path part_dir = storage_ / "part" / msg.record.id;
        if (present(part_dir)) {
            auto names = record_files(part_dir);
            if (!names) return err(names.code(), "Failed to read part directory: " + names.error());
            parts.reserve(names->size());
            for (const auto& name : *names) {
                auto text = read_record(part_dir / name);
                if (!text) return err(text.code(), "Failed to read part file: " + text.error());
                KORVEL_TRY(budget.take(text->text.size()));
                auto p = parse_part(text->text);
                if (!p) return err(p.code(), "Failed to parse part JSON: " + p.error());
                std::int64_t key = p->time && p->time->start ? *p->time->start : 0;
                parts.push_back({std::move(p).value(), key});
            }
        }
        std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.sort_key < b.sort_key; });

        // A message without a usable time takes its file's, so that the same
        // files always give the same transcript.
        std::optional<UtcTime> own;
        if (auto t = first_time(msg.record.time)) own = time_from_millis(*t);
        const UtcTime message_time = own ? *own : time_from_nanos(msg.file_mtime_ns);

        std::string items;
        auto add_item = [&](const std::string& item) {
            if (!items.empty()) items += ',';
            items += item;
        };
        for (const auto& part : parts) {
            const OpenCodePart& p = part.record;
            if (p.type == "text") {
                if (p.text) add_item("{\"type\":\"text\",\"text\":" + quote(*p.text) + "}");
            } else if (p.type == "file") {
                if (p.filename && p.mime && p.url) {
                    add_item("{\"type\":\"file\",\"filename\":" + quote(*p.filename) + ",\"mime\":" + quote(*p.mime) +
                             ",\"url\":" + quote(*p.url) + "}");
                    ++out.file_count;
                }
            } else if (p.type == "patch") {
                if (p.files && !p.files->empty() && p.hash) {
                    std::string files;
                    for (const auto& f : *p.files) {
                        if (!files.empty()) files += ',';
                        files += quote(f);
                    }
                    add_item("{\"type\":\"patch\",\"files\":[" + files + "],\"hash\":" + quote(*p.hash) + "}");
                }
            } else if (p.type == "tool") {
                if (!(p.tool && p.callID && p.state)) continue;
                ++out.tool_count;
                std::optional<UtcTime> start;
                if (p.time && p.time->start) start = time_from_millis(*p.time->start);
                const UtcTime use_time = start ? *start : message_time;
                std::string input_json =
                    p.state->input ? p.state->input->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
                entries.push_back({use_time, entry_line(session_id, use_time, "tool_use", "tool",
                                                        "{\"type\":\"tool_use\",\"id\":" + quote(*p.callID) +
                                                            ",\"name\":" + quote(*p.tool) + ",\"input\":" + input_json +
                                                            "}",
                                                        cwd_json)});
                if (p.state->output) {
                    std::optional<UtcTime> end;
                    if (p.time && p.time->end) end = time_from_millis(*p.time->end);
                    const UtcTime result_time = end ? *end : plus_one_milli(use_time);
                    const bool is_error = p.state->status != "completed";
                    entries.push_back(
                        {result_time, entry_line(session_id, result_time, "tool_result", "tool",
                                                 "{\"type\":\"tool_result\",\"tool_use_id\":" + quote(*p.callID) +
                                                     ",\"content\":" + quote(*p.state->output) +
                                                     ",\"is_error\":" + (is_error ? "true" : "false") + "}",
                                                 cwd_json)});
                }
            } else if (p.type == "step-finish") {
                if (p.tokens) {
                    input = add_saturating(input, p.tokens->input.value_or(0));
                    output = add_saturating(output, p.tokens->output.value_or(0));
                    reasoning = add_saturating(reasoning, p.tokens->reasoning.value_or(0));
                    if (p.tokens->cache) {
                        cache_write = add_saturating(cache_write, p.tokens->cache->write.value_or(0));
                        cache_read = add_saturating(cache_read, p.tokens->cache->read.value_or(0));
                    }
                }
                if (p.cost) cost += *p.cost;
            }
        }
        if (!items.empty())
            entries.push_back({message_time, entry_line(session_id, message_time, msg.record.role, msg.record.role,
                                                        items, cwd_json)});
    }

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return earlier(a.time, b.time); });
    std::size_t total = entries.empty() ? 0 : entries.size() - 1;
    for (const auto& e : entries) total += e.line.size();
    out.jsonl_content.reserve(total);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.jsonl_content += '\n';
        out.jsonl_content += entries[i].line;
    }
    if (!entries.empty()) {
        out.start_time = entries.front().time;
        out.end_time = entries.back().time;
        out.duration_ms = database::millis_between(*out.start_time, *out.end_time);
    }

    if (input > 0 || output > 0) {
        OpenCodeTokens t;
        t.input = input;
        t.output = output;
        if (reasoning > 0) t.reasoning = reasoning;
        if (cache_write > 0 || cache_read > 0) {
            OpenCodeTokenCache c;
            if (cache_write > 0) c.write = cache_write;
            if (cache_read > 0) c.read = cache_read;
            t.cache = c;
        }
        out.tokens = t;
    }
    if (cost > 0) out.cost = cost;
    return out;
}

}  // namespace korvel::providers::opencode
