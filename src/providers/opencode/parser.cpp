#include "providers/opencode/parser.hpp"

#include <nlohmann/json.hpp>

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

std::optional<std::int64_t> first_time(const OpenCodeTime& t) {
    for (const auto* v : {&t.created, &t.completed, &t.initialized, &t.updated})
        if (*v) return **v;
    return std::nullopt;
}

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

// The records of one session, as read: the project's worktree, the
// messages by their first time and each message's parts by their start.
struct OpenCodeParser::SessionRecords {
    struct Message {
        OpenCodeMessage record;
        std::int64_t file_mtime_ns = 0;
        std::int64_t sort_key = 0;
        std::vector<OpenCodePart> parts;
    };
    std::string worktree;
    std::vector<Message> messages;
};

namespace {

// Stable, so that records of one time keep their listing order.
template <class T, class Key>
void order_by(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Turns the ordered records into transcript entries and sums.
class Assembler {
public:
    Assembler(const std::string& session_id, ParsedSession& out)
        : session_id_(session_id), out_(out), cwd_json_(quote(out.cwd)) {}

    void add_message(const OpenCodeParser::SessionRecords::Message& msg) {
        // A message without a usable time takes its file's, so that the same
        // files always give the same transcript.
        std::optional<UtcTime> own;
        if (auto t = first_time(msg.record.time)) own = time_from_millis(*t);
        const UtcTime message_time = own ? *own : time_from_nanos(msg.file_mtime_ns);
        std::string items;
        for (const auto& part : msg.parts) add_part(part, message_time, items);
        if (!items.empty()) add_entry(message_time, msg.record.role, msg.record.role, items);
    }

    void finish() {
        order_by(entries_, [](const Entry& e) { return std::pair(e.time.secs, e.time.nanos); });
        std::size_t total = entries_.empty() ? 0 : entries_.size() - 1;
        for (const auto& e : entries_) total += e.line.size();
        out_.jsonl_content.reserve(total);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i) out_.jsonl_content += '\n';
            out_.jsonl_content += entries_[i].line;
        }
        if (!entries_.empty()) {
            out_.start_time = entries_.front().time;
            out_.end_time = entries_.back().time;
            out_.duration_ms = database::millis_between(*out_.start_time, *out_.end_time);
        }
        if (input_ > 0 || output_ > 0) {
            OpenCodeTokens t;
            t.input = input_;
            t.output = output_;
            if (reasoning_ > 0) t.reasoning = reasoning_;
            if (cache_write_ > 0 || cache_read_ > 0) {
                OpenCodeTokenCache c;
                if (cache_write_ > 0) c.write = cache_write_;
                if (cache_read_ > 0) c.read = cache_read_;
                t.cache = c;
            }
            out_.tokens = t;
        }
        if (cost_ > 0) out_.cost = cost_;
    }

private:
    static void add_item(std::string& items, const std::string& item) {
        if (!items.empty()) items += ',';
        items += item;
    }

    void add_entry(const UtcTime& time, const std::string& type, const std::string& role, const std::string& content) {
        entries_.push_back({time, entry_line(session_id_, time, type, role, content, cwd_json_)});
    }

    void add_part(const OpenCodePart& p, const UtcTime& message_time, std::string& items) {
        if (p.type == "text") {
            if (p.text) add_item(items, "{\"type\":\"text\",\"text\":" + quote(*p.text) + "}");
        } else if (p.type == "file") {
            if (p.filename && p.mime && p.url) {
                add_item(items, "{\"type\":\"file\",\"filename\":" + quote(*p.filename) + ",\"mime\":" +
                                    quote(*p.mime) + ",\"url\":" + quote(*p.url) + "}");
                ++out_.file_count;
            }
        } else if (p.type == "patch") {
            if (p.files && !p.files->empty() && p.hash) {
                std::string files;
                for (const auto& f : *p.files) add_item(files, quote(f));
                add_item(items, "{\"type\":\"patch\",\"files\":[" + files + "],\"hash\":" + quote(*p.hash) + "}");
            }
        } else if (p.type == "tool") {
            if (p.tool && p.callID && p.state) add_tool(p, message_time);
        } else if (p.type == "step-finish") {
            if (p.tokens) {
                input_ = add_saturating(input_, p.tokens->input.value_or(0));
                output_ = add_saturating(output_, p.tokens->output.value_or(0));
                reasoning_ = add_saturating(reasoning_, p.tokens->reasoning.value_or(0));
                if (p.tokens->cache) {
                    cache_write_ = add_saturating(cache_write_, p.tokens->cache->write.value_or(0));
                    cache_read_ = add_saturating(cache_read_, p.tokens->cache->read.value_or(0));
                }
            }
            if (p.cost) cost_ += *p.cost;
        }
    }

    // A tool part is an entry of its own, and its result another.
    void add_tool(const OpenCodePart& p, const UtcTime& message_time) {
        ++out_.tool_count;
        std::optional<UtcTime> start;
        if (p.time && p.time->start) start = time_from_millis(*p.time->start);
        const UtcTime use_time = start ? *start : message_time;
        std::string input_json =
            p.state->input ? p.state->input->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
        add_entry(use_time, "tool_use", "tool",
                  "{\"type\":\"tool_use\",\"id\":" + quote(*p.callID) + ",\"name\":" + quote(*p.tool) +
                      ",\"input\":" + input_json + "}");
        if (!p.state->output) return;
        std::optional<UtcTime> end;
        if (p.time && p.time->end) end = time_from_millis(*p.time->end);
        const UtcTime result_time = end ? *end : plus_one_milli(use_time);
        const bool is_error = p.state->status != "completed";
        add_entry(result_time, "tool_result", "tool",
                  "{\"type\":\"tool_result\",\"tool_use_id\":" + quote(*p.callID) +
                      ",\"content\":" + quote(*p.state->output) + ",\"is_error\":" + (is_error ? "true" : "false") +
                      "}");
    }

    const std::string& session_id_;
    ParsedSession& out_;
    const std::string cwd_json_;
    std::vector<Entry> entries_;
    std::int64_t input_ = 0, output_ = 0, reasoning_ = 0, cache_write_ = 0, cache_read_ = 0;
    double cost_ = 0;
};

}  // namespace

Result<OpenCodeParser::SessionRecords> OpenCodeParser::load_records(const std::string& session_id) const {
    auto session = load_session(session_id);
    if (!session) return std::move(session).take_error();
    if (!session->projectID) return err(ErrorCode::InvalidInput, "Session " + session_id + " has no project ID");
    const fs::path project_file = storage_ / "project" / (*session->projectID + ".json");
    if (tree_entry(project_file) == TreeEntry::Link)
        return err(ErrorCode::InvalidInput, "Failed to read project file: symbolic link not followed");
    auto project = load_project_from_path(project_file);
    if (!project) return std::move(project).take_error();

    SessionRecords records;
    records.worktree = project->worktree;
    ReadBudget budget(session_id);
    // The messages, by their first time; a message without one sorts first.
    auto& messages = records.messages;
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
            messages.push_back({std::move(m).value(), text->mtime_ns, key, {}});
        }
    }
    order_by(messages, [](const SessionRecords::Message& m) { return m.sort_key; });

    // Each message's parts, by their start; read in the messages' order.
    for (auto& msg : messages) {
        const fs::path part_dir = storage_ / "part" / msg.record.id;
        if (!present(part_dir)) continue;
        auto names = record_files(part_dir);
        if (!names) return err(names.code(), "Failed to read part directory: " + names.error());
        msg.parts.reserve(names->size());
        for (const auto& name : *names) {
            auto text = read_record(part_dir / name);
            if (!text) return err(text.code(), "Failed to read part file: " + text.error());
            KORVEL_TRY(budget.take(text->text.size()));
            auto p = parse_part(text->text);
            if (!p) return err(p.code(), "Failed to parse part JSON: " + p.error());
            msg.parts.push_back(std::move(p).value());
        }
        order_by(msg.parts, [](const OpenCodePart& p) { return p.time && p.time->start ? *p.time->start : 0; });
    }
    return records;
}

Result<ParsedSession> OpenCodeParser::parse_session(const std::string& session_id) const {
    auto records = load_records(session_id);
    if (!records) return std::move(records).take_error();
    ParsedSession out;
    out.session_id = session_id;
    out.project_name = project_name_of(records->worktree);
    out.cwd = records->worktree;
    Assembler assembler(session_id, out);
    for (const auto& msg : records->messages) assembler.add_message(msg);
    assembler.finish();
    return out;
}

}  // namespace korvel::providers::opencode
