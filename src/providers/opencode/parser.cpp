/*
 * Reads a session kept as many small JSON record files under one storage root and rewrites it as a
 * transcript of one JSON line per entry. collect loads the session and its project, then the
 * messages and their parts, puts their JSON into a spool and leaves spans, times and sums in
 * Collected. summary_of and emit work from that state, so they run after collect has succeeded.
 * The in-memory, summary and file-writing calls share this path and differ in the spools they give
 * it. Ids found in records name further files, so they are checked before they become part of a
 * path.
 */
#include "providers/opencode/parser.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "json/buffered_writer.hpp"
#include "json/unescaper.hpp"
#include "logging.hpp"
#include "providers/common.hpp"
#include "providers/session_paths.hpp"
#include "providers/session_scanner.hpp"
#include "providers/transcript_cache.hpp"
#include "util/file_io.hpp"
#include "util/fs_notify.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::opencode {

namespace {

constexpr const char* kProviderId = "opencode";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

struct RecordText {
    std::string text;
    std::int64_t mtime_ns = 0;
};

// One record file opened: a regular file only, without blocking, read
// through the links on its way (the user made them) but never from inside
// ~/.korvel, which the descriptor's own path is checked for.
Result<file_io::OpenFile> open_record(const fs::path& path) {
    auto f = open_session_file(kProviderId, path, Reach::Linked);
    if (!f) return std::move(f).take_error();
    return std::move(f->file);
}

// One record file, whole: at most `cap` bytes, valid UTF-8.
Result<RecordText> read_record(const fs::path& path, std::uint64_t cap = kRecordFileBytes) {
    auto f = open_record(path);
    if (!f) return std::move(f).take_error();
    // The size is checked before anything is read, so an oversized file costs no memory; a file of
    // exactly `cap` bytes is accepted.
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

std::string link_refused(const fs::path& p, const std::string& why) {
    return "⚠ Skipping OpenCode path " + path_text(p) + ": it is a symbolic link not followed: " + why;
}

}  // namespace

// Links inside the tree are followed, as the watch follows them, except a
// link to a folder that leads nowhere, back up its own tree, into
// ~/.korvel or into the storage itself (whose files have their own names
// there): the watch says those once and the status names them, so they are
// passed over here without a word. A link to a file leads anywhere but
// into ~/.korvel (the check every session file's path passes); one that
// leads into it or to what is not a regular file is left out with a
// warning. `st` is then what the link leads to.
bool OpenCodeParser::followed(const fs::path& link, struct stat& st) const {
    // stat goes through the link, so `st` now describes the target; a link that dangles or loops
    // fails here and is passed over without a warning.
    if (::stat(link.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        fs::path target;
        if (fs_notify::folder_link_refused(link, &target)) return false;
        std::error_code ec;
        const fs::path root = fs::canonical(storage_, ec);
        // The root is made canonical because it may itself be a link, and the comparison is
        // between real paths. If it cannot be resolved there is nothing to compare with, and the
        // link counts as followed.
        return ec || !components_below(root, target);
    }
    if (!S_ISREG(st.st_mode)) {
        warn(link_refused(link, "it leads to what is not a regular file"));
        return false;
    }
    if (auto ok = check_session_path(kProviderId, link, Reach::Linked); !ok) {
        warn(link_refused(link, ok.error()));
        return false;
    }
    return true;
}

// The storage root itself may be a link too (the user's own choice).
OpenCodeParser::TreeEntry OpenCodeParser::tree_entry(const fs::path& p) const {
    // Walks down from the root one component at a time, so that a link in the middle of the path
    // is judged as well as one at its end. A single stat of `p` would go through all of them
    // unasked.
    struct stat st;
    if (::stat(storage_.c_str(), &st) != 0) return TreeEntry::Missing;
    fs::path cur = storage_;
    for (const auto& c : p.lexically_relative(storage_)) {
        // For the root itself the relative path is ".", so nothing is walked and the root's own
        // type is the answer.
        if (c.empty() || c == ".") continue;
        // A path outside the root shows up as "..". `st` still describes the parent here, so a
        // component below a plain file ends as Missing.
        if (c == ".." || !S_ISDIR(st.st_mode)) return TreeEntry::Missing;
        cur /= c;
        if (::lstat(cur.c_str(), &st) != 0) return TreeEntry::Missing;
        // followed() overwrites `st` with what the link leads to, so the next round and the final
        // type test see the target and not the link.
        if (S_ISLNK(st.st_mode) && !followed(cur, st)) return TreeEntry::Link;
    }
    if (S_ISDIR(st.st_mode)) return TreeEntry::Dir;
    return S_ISREG(st.st_mode) ? TreeEntry::File : TreeEntry::Other;
}

bool OpenCodeParser::is_tree_dir(const fs::path& p) const { return tree_entry(p) == TreeEntry::Dir; }

// Whatever is neither missing nor a refused link counts, whatever its type. If storage/project is
// a plain file, opendir then fails and the caller reports an error, while a missing directory
// gives an empty result.
bool OpenCodeParser::present(const fs::path& p) const {
    auto e = tree_entry(p);
    return e != TreeEntry::Missing && e != TreeEntry::Link;
}

// The record file names of a directory, in listing order; a link among
// them is one when it is followed to a regular file.
Result<std::vector<std::string>> OpenCodeParser::record_files(const fs::path& dir, std::size_t limit) const {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno_error(errno);
    std::vector<std::string> out;
    // `limit` counts the names accepted, not the directory entries looked at; names beyond it are
    // left unlisted without an error.
    while (out.size() < limit) {
        struct dirent* ent = ::readdir(d);
        if (!ent) break;
        std::string name = ent->d_name;
        if (!is_record_file_name(name)) continue;
        bool link = ent->d_type == DT_LNK;
        // d_type comes free with the entry, but some file systems do not fill it in; just then is
        // a stat of the entry itself needed to tell a link.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            link = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        }
        struct stat st;
        // This `st` is filled by followed() and read for links alone. A link named x.json that
        // leads to a folder is followed but dropped here; an entry that is no link is kept
        // whatever its type, and opening it decides.
        if (link && (!followed(dir / name, st) || !S_ISREG(st.st_mode))) continue;
        out.push_back(std::move(name));
    }
    ::closedir(d);
    return out;
}

namespace {

// Asked before an id is joined to a path, so that a value such as "../x" cannot lead out of the
// directory it is meant for.
bool plain(const std::string& id) { return transcript_cache::is_plain_component(id); }

std::string not_plain(const std::string& what, const fs::path& file, const char* key, const std::string& value) {
    return "⚠ Skipping OpenCode " + what + " " + path_text(file) + ": its " + key +
           " is not one plain path component: " + logging::quoted(value);
}

}  // namespace

void warn_in_provider_log(const std::string& message) { watcher_log("opencode", logging::Level::Warn, message); }

// The name needs something before its last dot and exactly "json" after it: "a.b.json" passes,
// ".json", "json" and "a.JSON" do not.
bool is_record_file_name(const std::string& name) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// Cuts the five characters of ".json", so "s1.json" gives "s1". The name must have passed
// is_record_file_name, since the length would wrap around for one shorter than five characters.
std::string record_id(const std::string& name) { return name.substr(0, name.size() - 5); }

std::string project_name_of(const std::string& worktree) {
    auto name = last_component(worktree);
    return name ? *name : "unknown";
}

// The closing letter of the Z form is replaced by a numeric offset: a time ending in "12:00:00Z"
// comes out ending in "12:00:00+00:00".
std::string format_entry_time(const UtcTime& t) {
    std::string z = database::format_rfc3339_z(t);
    z.pop_back();
    return z + "+00:00";
}

OpenCodeParser::OpenCodeParser(fs::path storage, WarnSink warn) : storage_(std::move(storage)), warn_(std::move(warn)) {}

// A parser built with an empty sink drops its warnings.
void OpenCodeParser::warn(const std::string& message) const {
    if (warn_) warn_(message);
}

// One bad file does not fail the listing: a project that cannot be loaded is told on standard
// error, one with an unusable id goes to the warning sink, and both are left out. A missing
// project directory gives an empty list, not an error.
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

// The ids come from the file names alone and no session file is opened, so an id listed here may
// still fail in load_session. Names that are not valid UTF-8 are dropped.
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

// The id does not tell which project's directory holds the file, so the directories under session
// are tried in turn. The first one with a file of that name decides: if it cannot be read or
// parsed, its error is returned and the search does not go on.
Result<OpenCodeSession> OpenCodeParser::load_session(const std::string& session_id) const {
    const fs::path base = storage_ / "session";
    if (tree_entry(base) == TreeEntry::Link) return err(ErrorCode::NotFound, "Session " + session_id + " not found");
    auto dirs = session_scanner::list_directory(base);
    if (!dirs) return err(dirs.code(), "Failed to read session base directory: " + dirs.error());
    // An id that is not one plain component skips the search and is reported as not found, without
    // having been joined to a path.
    if (plain(session_id)) {
        for (const auto& dir : *dirs) {
            if (!is_tree_dir(base / dir)) continue;
            const fs::path file = base / dir / (session_id + ".json");
            if (!present(file)) continue;
            auto text = read_record(file);
            if (!text) return err(text.code(), "Failed to read session file: " + text.error());
            auto s = parse_session_record(text->text);
            if (!s) return err(s.code(), "Failed to parse session JSON: " + s.error());
            // A record that names no project belongs to the one whose directory it lies in:
            // session/p1/s1.json gets "p1". A directory name that is not valid UTF-8 leaves the
            // field unset, and collect refuses such a session.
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

// Works from the path and does not open the part: the part's parent directory is named after its
// message, and that message's record is looked for in each session's directory. Unlike in
// load_session, a record that cannot be read or parsed is passed over and the search goes on.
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
        // A message that does not name its session is in its directory.
        if (m->sessionID.empty() && is_valid_utf8(dir)) m->sessionID = dir;
        // The caller looks the session up by this id.
        if (!plain(m->sessionID)) {
            warn(not_plain("message", file, "sessionID", m->sessionID));
            continue;
        }
        return std::move(m->sessionID);
    }
    return std::nullopt;
}

// Gives nothing both when the session cannot be loaded and when no project is known for it; the
// caller cannot tell the two apart.
std::optional<std::string> OpenCodeParser::get_project_for_session(const std::string& session_id) const {
    auto s = load_session(session_id);
    if (!s) return std::nullopt;
    return std::move(s->projectID);
}

// ---------------------------------------------------------------------------
// Conversion into the normalized transcript.
//
// The records are read one at a time, and what each gives the transcript
// is put in a spool at once (an unnamed file beside the transcript, for the
// file writer): only the order of the entries stays in memory, so a session
// costs its largest record and its index, not its whole text. The lines
// are then written in order from the spool.

namespace convert_detail {

using strict_record::Span;
using strict_record::Spool;

// The kind tells emit where a line's type and role come from: a message uses its spooled role for
// both, the two tool kinds use fixed words.
enum class EntryKind : std::uint8_t { Message, ToolUse, ToolResult };

// Holds no text of its own: `role` and `items` are spans into the spool of the same Collected and
// mean nothing without it. A tool entry has an empty role and exactly one item.
struct Entry {
    UtcTime time;
    EntryKind kind;
    Span role;  // a message's role, quoted; its type too
    std::vector<Span> items;
};

}  // namespace convert_detail

namespace {

using namespace convert_detail;

// The JSON text of a string; records are valid UTF-8 by now.
std::string quote(std::string_view s) {
    std::string out = "\"";
    strict_record::append_escaped(out, s);
    out += '"';
    return out;
}

// Overflow needs two operands of the same sign, so the sign of `b` tells which end was passed:
// INT64_MAX - 1 plus 5 stays at INT64_MAX instead of wrapping to a negative sum.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Expects `nanos` below one second on entry, so that one carry is enough: 999'500'000 becomes
// 500'000 with `secs` one higher.
UtcTime plus_one_milli(UtcTime t) {
    t.nanos += 1'000'000;
    if (t.nanos >= 1'000'000'000) {
        t.nanos -= 1'000'000'000;
        t.secs += 1;
    }
    return t;
}

// Division rounds toward zero, so a time before 1970 can leave a negative remainder, which the
// unsigned nanos cannot hold. Borrowing a second mends that: -1 ns becomes secs -1 and nanos
// 999'999'999.
UtcTime time_from_nanos(std::int64_t ns) {
    std::int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

// Takes the first field that is set in this order, not the earliest time: with `created` unset,
// `completed` 900 and `updated` 300, the result is 900.
std::optional<std::int64_t> first_time(const OpenCodeTime& t) {
    for (const auto* v : {&t.created, &t.completed, &t.initialized, &t.updated})
        if (*v) return **v;
    return std::nullopt;
}

// Stable, so that records of one time keep their listing order.
template <class T, class Key>
void order_by(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// What one part gives, kept until its message's parts are in order.
struct PartOut {
    // The part's start in milliseconds, or 0 when it has none, which puts such a part ahead of
    // those with a positive start.
    std::int64_t key = 0;
    // `item` has a meaning just when this is set; tool and step-finish parts leave it false.
    bool has_item = false;
    Span item;
    std::vector<Entry> tools;
    // Set by step-finish parts alone; add_finish adds them to the session's sums.
    std::optional<OpenCodeTokens> tokens;
    std::optional<double> cost;
};

}  // namespace

// The session as read: its index into the spool and its sums.
struct OpenCodeParser::Collected {
    explicit Collected(Spool s) : spool(std::move(s)) {}
    Spool spool;
    // Where a part's long texts wait (write_session only).
    std::optional<strict_record::Spool> texts;
    std::string worktree;
    std::vector<convert_detail::Entry> entries;
    std::uint64_t tool_count = 0, file_count = 0;
    std::int64_t input = 0, output = 0, reasoning = 0, cache_write = 0, cache_read = 0;
    double cost = 0;
    // Count the message and part records admitted by read_bounded; the session's and the project's
    // own records are read outside this budget.
    std::uint64_t read_bytes = 0, read_records = 0;
    // Records that no longer fitted the session's total, told in one warning at the end. A record
    // over its own size limit is not among them, as it is warned about at once.
    std::uint64_t left_out_records = 0, left_out_bytes = 0;
};

namespace {

// A path longer than this is no path; a worktree is repeated on every line.
constexpr std::size_t kMaxWorktreeBytes = PATH_MAX;

// Appends the part's JSON to the spool and hands back spans through `out`: text, file and patch
// give an item of the message, a tool gives entries of its own, and step-finish gives sums. A part
// of another type, or one lacking a field it needs, gives nothing and no warning.
void put_part(const OpenCodePart& p, const UtcTime& message_time, Spool& spool, PartOut& out,
              OpenCodeParser::Collected& c) {
    // Takes everything added since the mark as the item, so `write` must append that one JSON
    // object and nothing else.
    auto item = [&](auto&& write) {
        auto at = spool.mark();
        write();
        out.item = spool.since(at);
        out.has_item = true;
    };
    // A text kept aside is copied from there, escaped as add_quoted does.
    auto quoted = [&](const std::string& text, const std::optional<strict_record::TextRef>& ref) {
        if (!ref) return spool.add_quoted(text);
        auto s = c.texts ? strict_record::write_quoted(*c.texts, *ref, [&](std::string_view piece) { spool.add(piece); })
                         : Status(err(ErrorCode::Other, "A text reference without its spool"));
        // put_part has no result to return, so a failed copy is noted on the spool itself.
        if (!s) spool.fail(s.error());
    };
    if (p.type == "text") {
        if (p.text) item([&] {
                spool.add("{\"type\":\"text\",\"text\":");
                quoted(*p.text, p.text_ref);
                spool.add("}");
            });
    } else if (p.type == "file") {
        if (p.filename && p.mime && p.url) {
            item([&] {
                spool.add("{\"type\":\"file\",\"filename\":");
                spool.add_quoted(*p.filename);
                spool.add(",\"mime\":");
                spool.add_quoted(*p.mime);
                spool.add(",\"url\":");
                quoted(*p.url, p.url_ref);
                spool.add("}");
            });
            // Raised together with the item, so the count matches the file objects in the
            // transcript; an incomplete file part is not counted.
            ++c.file_count;
        }
    } else if (p.type == "patch") {
        // A patch with an empty file list gives no item, just as one without a hash.
        if (p.files && !p.files->empty() && p.hash) item([&] {
                spool.add("{\"type\":\"patch\",\"files\":[");
                for (std::size_t i = 0; i < p.files->size(); ++i) {
                    if (i) spool.add(",");
                    spool.add_quoted((*p.files)[i]);
                }
                spool.add("],\"hash\":");
                spool.add_quoted(*p.hash);
                spool.add("}");
            });
    } else if (p.type == "tool") {
        // A tool part is an entry of its own, and its result another.
        if (!p.tool || !p.callID || !p.state) return;
        // Counted once it is certain that a tool_use entry follows; the result does not count
        // again.
        ++c.tool_count;
        std::optional<UtcTime> start;
        if (p.time && p.time->start) start = time_from_millis(*p.time->start);
        // A tool without a usable start is placed at its message's time.
        const UtcTime use_time = start ? *start : message_time;
        auto at = spool.mark();
        spool.add("{\"type\":\"tool_use\",\"id\":");
        spool.add_quoted(*p.callID);
        spool.add(",\"name\":");
        spool.add_quoted(*p.tool);
        spool.add(",\"input\":");
        // The input is JSON text already and goes in without quoting; "null" keeps the line valid
        // JSON when there is none.
        spool.add(p.state->input ? std::string_view(*p.state->input) : "null");
        spool.add("}");
        out.tools.push_back({use_time, EntryKind::ToolUse, {}, {spool.since(at)}});
        // Without an output the tool has a use entry and no result entry.
        if (!p.state->output) return;
        std::optional<UtcTime> end;
        if (p.time && p.time->end) end = time_from_millis(*p.time->end);
        // Without a usable end the result is set one millisecond after the use, so that the sort
        // keeps it behind: a use at 1000 ms gets its result at 1001 ms.
        const UtcTime result_time = end ? *end : plus_one_milli(use_time);
        at = spool.mark();
        spool.add("{\"type\":\"tool_result\",\"tool_use_id\":");
        spool.add_quoted(*p.callID);
        spool.add(",\"content\":");
        quoted(*p.state->output, p.state->output_ref);
        // Any status but "completed" marks the result as an error, so output that comes with the
        // status "running" is marked too.
        spool.add(p.state->status != "completed" ? ",\"is_error\":true}" : ",\"is_error\":false}");
        out.tools.push_back({result_time, EntryKind::ToolResult, {}, {spool.since(at)}});
    } else if (p.type == "step-finish") {
        out.tokens = p.tokens;
        out.cost = p.cost;
    }
}

// Can be called for a part of any type, since tokens and cost are unset unless it is a
// step-finish. A number that is absent adds 0.
void add_finish(const PartOut& p, OpenCodeParser::Collected& c) {
    if (p.tokens) {
        c.input = add_saturating(c.input, p.tokens->input.value_or(0));
        c.output = add_saturating(c.output, p.tokens->output.value_or(0));
        c.reasoning = add_saturating(c.reasoning, p.tokens->reasoning.value_or(0));
        if (p.tokens->cache) {
            c.cache_write = add_saturating(c.cache_write, p.tokens->cache->write.value_or(0));
            c.cache_read = add_saturating(c.cache_read, p.tokens->cache->read.value_or(0));
        }
    }
    if (p.cost) c.cost += *p.cost;
}

// Writes one object per entry in the order of c.entries, with a newline between lines and none
// after the last; a session without entries gives empty output.
Status emit(const OpenCodeParser::Collected& c, const std::string& session_id, BufferedWriter& out) {
    static constexpr std::string_view kToolUse = "\"tool_use\"", kToolResult = "\"tool_result\"", kTool = "\"tool\"";
    // `head` stops inside the timestamp's opening quote and `tail` closes the content array and
    // the message object before adding cwd. What is put between them must close that quote and
    // open those two brackets, or the line is no longer JSON.
    const std::string head = "{\"sessionId\":" + quote(session_id) + ",\"timestamp\":\"";
    const std::string tail = "]},\"cwd\":" + quote(c.worktree) + "}";
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const Entry& e = c.entries[i];
        if (i) out.put("\n");
        out.put(head);
        out.put(format_entry_time(e.time));
        out.put("\",\"type\":");
        if (e.kind == EntryKind::Message)
            out.put(c.spool, e.role);
        else
            out.put(e.kind == EntryKind::ToolUse ? kToolUse : kToolResult);
        out.put(",\"message\":{\"role\":");
        if (e.kind == EntryKind::Message)
            out.put(c.spool, e.role);
        else
            out.put(kTool);
        out.put(",\"content\":[");
        for (std::size_t k = 0; k < e.items.size(); ++k) {
            if (k) out.put(",");
            out.put(c.spool, e.items[k]);
        }
        out.put(tail);
    }
    // The puts are not checked one by one; a write that failed comes out here as an errno value.
    if (int e = out.finish()) return errno_error(e);
    return {};
}

ParsedSession summary_of(OpenCodeParser::Collected& c, const std::string& session_id) {
    ParsedSession out;
    out.session_id = session_id;
    out.project_name = project_name_of(c.worktree);
    out.cwd = c.worktree;
    out.tool_count = c.tool_count;
    out.file_count = c.file_count;
    if (!c.entries.empty()) {
        // front and back are the earliest and the latest entry because collect sorts the entries
        // as its last step.
        out.start_time = c.entries.front().time;
        out.end_time = c.entries.back().time;
        out.duration_ms = database::millis_between(*out.start_time, *out.end_time);
    }
    // Reasoning and cache sums are reported beside input or output alone: with reasoning at 50 and
    // both of those at 0, the summary has no tokens at all. The optional sums stay unset when they
    // are not positive, so an absent one reads as nothing recorded.
    if (c.input > 0 || c.output > 0) {
        OpenCodeTokens t;
        t.input = c.input;
        t.output = c.output;
        if (c.reasoning > 0) t.reasoning = c.reasoning;
        if (c.cache_write > 0 || c.cache_read > 0) {
            OpenCodeTokenCache k;
            if (c.cache_write > 0) k.write = c.cache_write;
            if (c.cache_read > 0) k.read = c.cache_read;
            t.cache = k;
        }
        out.tokens = t;
    }
    if (c.cost > 0) out.cost = c.cost;
    return out;
}

}  // namespace

// A part file opened by read_bounded, in pieces: what it held at open.
strict_record::Source OpenCodeParser::part_source(const RecordRead& r, const ConvertBounds& bounds) {
    // The source holds the bare descriptor and a reference to `bounds`, so both `r` and `bounds`
    // must outlive it. `left` is its own copy of the size and shrinks from call to call, hence the
    // mutable lambda.
    return [fd = r.fd.get(), left = r.size, &bounds](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
        // Asked again before each piece, so that a stop does not have to wait for the end of a
        // large part.
        if (bounds.stopped && bounds.stopped()) return err(ErrorCode::Unavailable, "Stopped");
        for (;;) {
            // Zero tells the reader that the record has ended. That is when the size seen at open
            // has been handed out, so bytes appended since then are not read.
            if (left == 0) return std::size_t{0};
            ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(cap, left)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return err(ErrorCode::Io, std::string("Failed to read part file: ") + std::strerror(errno));
            // The file ended while bytes were still due, so it shrank after it was opened. This
            // has to be an error: a zero here would pass half a record off as a whole one.
            if (n == 0) return err(ErrorCode::InvalidInput, "Failed to read part file: it was cut short");
            left -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    };
}

// One record of the session, read under the session's bounds; nothing
// when it is left out (said in a warning or counted for the one at the end).
Result<std::optional<OpenCodeParser::RecordRead>> OpenCodeParser::read_bounded(const fs::path& file, const char* what,
                                                                                const std::string& session_id,
                                                                                const ConvertBounds& bounds,
                                                                                Collected& c, bool open_only) const {
    // Both limits are looked at before the file is opened, so a stop or a passed deadline is
    // noticed at the next record. They end the whole conversion, while the size limits further
    // down leave out one record.
    if (bounds.stopped && bounds.stopped()) return err(ErrorCode::Unavailable, "Stopped");
    if (bounds.give_up_at && std::chrono::steady_clock::now() >= *bounds.give_up_at)
        return err(ErrorCode::Busy, "Session " + session_id + " takes longer than a quick reading");
    auto f = open_record(file);
    if (!f) return err(f.code(), std::string("Failed to read ") + what + " file: " + f.error());
    // Judged by the record alone: it is named in a warning, takes nothing from the session's
    // budget, and the session goes on without it.
    if (f->size > kRecordFileBytes) {
        warn("⚠ Skipping OpenCode " + std::string(what) + " " + path_text(file) + ": " + std::to_string(f->size) +
             " bytes, over the " + std::to_string(kRecordFileBytes) + "-byte limit of one record; session " +
             session_id + " is recorded without it");
        return std::optional<RecordRead>();
    }
    // A record file is created empty and then written: until then it holds
    // nothing to read, and its writing brings the session back.
    if (f->size == 0) return std::optional<RecordRead>();
    // Comes before the session's own limit, because a quick reading has to give up with Busy here
    // and not go on with a transcript that lacks records.
    if (c.read_bytes + f->size > bounds.give_up_bytes)
        return err(ErrorCode::Busy, "Session " + session_id + " is more than a quick reading");
    // A record that does not fit is not charged, so a smaller one after it may still be read: with
    // 10 bytes left, one of 12 bytes is left out and a following one of 8 is taken.
    if (c.read_bytes + f->size > kSessionRecordBytes || c.read_records >= kSessionRecords) {
        ++c.left_out_records;
        c.left_out_bytes += f->size;
        return std::optional<RecordRead>();
    }
    // Charged by the size at open and before any reading, so that a part handed out as an open
    // file counts the same as one read whole.
    c.read_bytes += f->size;
    ++c.read_records;
    // The caller gets the open descriptor and the size that part_source needs; `text` stays empty.
    if (open_only) {
        RecordRead r;
        r.mtime_ns = f->mtime_ns;
        r.size = f->size;
        r.fd = std::move(f->fd);
        return std::optional<RecordRead>(std::move(r));
    }
    auto text = file_io::read_at(f->fd.get(), 0, static_cast<std::size_t>(f->size));
    if (!text) return err(text.code(), std::string("Failed to read ") + what + " file: " + text.error());
    if (!is_valid_utf8(*text)) return err(ErrorCode::InvalidInput, std::string("Failed to read ") + what + " file: " + kNotUtf8);
    RecordRead r;
    r.text = std::move(text).value();
    r.mtime_ns = f->mtime_ns;
    return std::optional<RecordRead>(std::move(r));
}

// Fills `c` from the records in one pass. A record that cannot be read or parsed fails the whole
// session, and `c` is then half filled and not fit for summary_of or emit.
Status OpenCodeParser::collect(const std::string& session_id, const ConvertBounds& bounds, Collected& c) const {
    auto session = load_session(session_id);
    if (!session) return std::move(session).take_error();
    // load_session takes a missing project id from the directory, so this is reached when that
    // directory's name is not valid UTF-8.
    if (!session->projectID) return err(ErrorCode::InvalidInput, "Session " + session_id + " has no project ID");
    const fs::path project_file = storage_ / "project" / (*session->projectID + ".json");
    // load_project_from_path opens through links, so the tree's own rules on which links to follow
    // have to be applied first.
    if (tree_entry(project_file) == TreeEntry::Link)
        return err(ErrorCode::InvalidInput, "Failed to read project file: symbolic link not followed");
    auto project = load_project_from_path(project_file);
    if (!project) return std::move(project).take_error();
    if (project->worktree.size() > kMaxWorktreeBytes)
        return err(ErrorCode::InvalidInput, "Project " + *session->projectID + " has a worktree of " +
                                                std::to_string(project->worktree.size()) + " bytes, longer than a path");
    c.worktree = std::move(project->worktree);
    Spool& spool = c.spool;

    // The messages, by their first time; a message without one sorts first.
    struct Message {
        std::string id;  // names its part directory
        Span role;
        // The key orders the messages and `time` is what the transcript shows. They part ways for
        // a message without a time, which sorts as 0 but is shown with its file's modification
        // time.
        std::int64_t sort_key = 0;
        UtcTime time;
    };
    std::vector<Message> messages;
    // session_id can be joined to a path here because load_session succeeds for plain ids alone.
    const fs::path message_dir = storage_ / "message" / session_id;
    if (present(message_dir)) {
        // The cap bounds the names held in memory for one directory; the count over the whole
        // session is kept by read_bounded.
        auto names = record_files(message_dir, kSessionRecords);
        if (!names) return err(names.code(), "Failed to read message directory: " + names.error());
        for (const auto& name : *names) {
            const fs::path file = message_dir / name;
            auto text = read_bounded(file, "message", session_id, bounds, c);
            if (!text) return std::move(text).take_error();
            if (!*text) continue;
            auto m = parse_message((*text)->text);
            if (!m) return err(m.code(), "Failed to parse message JSON: " + m.error());
            // Its id names its part directory.
            if (!plain(m->id)) {
                warn(not_plain("message", file, "id", m->id));
                continue;
            }
            // A message without a usable time takes its file's, so that the
            // same files always give the same transcript.
            auto first = first_time(m->time);
            std::optional<UtcTime> own;
            if (first) own = time_from_millis(*first);
            if (m->id.size() > NAME_MAX) m->id.clear();  // no directory has that name
            // The role is quoted into the spool once, and its span later serves as both type and
            // role of the message's line.
            messages.push_back({std::move(m->id), spool.put_quoted(m->role), first.value_or(0),
                                own ? *own : time_from_nanos((*text)->mtime_ns)});
        }
    }
    // This order decides whose parts are read before the session's limits are met. It also settles
    // entries of equal time, as the sort at the end is stable.
    order_by(messages, [](const Message& m) { return m.sort_key; });

    // Each message's parts, by their start; read in the messages' order.
    std::vector<PartOut> parts;
    for (const auto& msg : messages) {
        // An empty id would turn the path into the part folder itself. Without parts the message
        // leaves no entry.
        if (msg.id.empty()) continue;
        const fs::path part_dir = storage_ / "part" / msg.id;
        if (!present(part_dir)) continue;
        auto names = record_files(part_dir, kSessionRecords);
        if (!names) return err(names.code(), "Failed to read part directory: " + names.error());
        parts.clear();
        for (const auto& name : *names) {
            // With c.texts set the part is just opened here and then read in pieces, its long
            // texts going to that spool; without it the whole text is read and parsed in memory.
            auto text = read_bounded(part_dir / name, "part", session_id, bounds, c, c.texts.has_value());
            if (!text) return std::move(text).take_error();
            if (!*text) continue;
            auto p = c.texts ? read_part(part_source(**text, bounds), *c.texts, bounds.divert_over)
                             : parse_part((*text)->text);
            if (!p) return err(p.code(), "Failed to parse part JSON: " + p.error());
            (*text)->text = std::string();  // the part holds what it needs
            PartOut out;
            out.key = p->time && p->time->start ? *p->time->start : 0;
            // Spooled in listing order, before the parts are sorted. The spans are what gets
            // sorted, so the order of text within the spool carries no meaning.
            put_part(*p, msg.time, spool, out, c);
            parts.push_back(std::move(out));
        }
        order_by(parts, [](const PartOut& p) { return p.key; });
        std::vector<Span> items;
        for (auto& p : parts) {
            if (p.has_item) items.push_back(p.item);
            // Pushed ahead of the message's own entry, so at equal times the stable sort keeps the
            // tool first: a tool without a start in a message at 1000 ms comes out one line before
            // that message.
            for (auto& t : p.tools) c.entries.push_back(std::move(t));
            add_finish(p, c);
        }
        // A message whose parts gave nothing but tools or sums has no line of its own.
        if (!items.empty()) c.entries.push_back({msg.time, EntryKind::Message, msg.role, std::move(items)});
    }
    // A message without parts gives no entry; its role was spooled all the same.
    if (c.left_out_records)
        warn("⚠ OpenCode session " + session_id + " is recorded without " + std::to_string(c.left_out_records) +
             " of its records (" + std::to_string(c.left_out_bytes) + " bytes): one session's records are read up to " +
             std::to_string(kSessionRecordBytes) + " bytes and " + std::to_string(kSessionRecords) + " files");
    // A tool may run past the start of later messages, so the order within each message is not
    // enough and the whole session is sorted by time.
    order_by(c.entries, [](const Entry& e) { return std::pair(e.time.secs, e.time.nanos); });
    // The spans in `c` are copied out by emit, so all that was added has to be in place before
    // collect reports success.
    return spool.flush();
}

// Keeps the spool in memory and leaves c.texts unset, so parts are parsed whole and the session's
// text is held in memory along with the finished lines.
Result<ParsedSession> OpenCodeParser::parse_session(const std::string& session_id) const {
    Collected c{strict_record::Spool(strict_record::Spool::Mode::Memory)};
    KORVEL_TRY(collect(session_id, {}, c));
    ParsedSession out = summary_of(c, session_id);
    BufferedWriter text(out.jsonl_content);
    KORVEL_TRY(emit(c, session_id, text));
    // Read after emit has finished the writer, so that it covers the last line as well.
    out.transcript_bytes = text.written();
    return out;
}

// Reads and checks the same records as parse_session, but the spool discards its text. The spans
// must therefore not be written out: emit is not called, and neither the content nor the byte
// count is set.
Result<ParsedSession> OpenCodeParser::summarize_session(const std::string& session_id) const {
    Collected c{strict_record::Spool(strict_record::Spool::Mode::Discard)};
    KORVEL_TRY(collect(session_id, {}, c));
    return summary_of(c, session_id);
}

Result<ParsedSession> OpenCodeParser::write_session(const std::string& session_id, const fs::path& file,
                                                    const ConvertBounds& bounds) const {
    // Both spools are opened in the transcript's own folder before any record is read, so a folder
    // that cannot be written to fails at once.
    auto spool = strict_record::Spool::open(file.parent_path());
    if (!spool) return err(spool.code(), "Failed to make room for the transcript: " + spool.error());
    Collected c(std::move(spool).value());
    // Kept apart from the first spool, where an item has to lie in one piece: a long text waits
    // here while its part is parsed and is then copied into the item.
    auto texts = strict_record::Spool::open(file.parent_path());
    if (!texts) return err(texts.code(), "Failed to make room for the transcript: " + texts.error());
    c.texts = std::move(texts).value();
    KORVEL_TRY(collect(session_id, bounds, c));
    ParsedSession out = summary_of(c, session_id);
    // All records have been read by now, so a session that fails in collect leaves the target file
    // as it was. An error from emit goes back through the lambda and becomes the result.
    auto written = file_io::write_file_atomic(file, [&](int fd) -> Status {
        BufferedWriter lines(fd);
        KORVEL_TRY(emit(c, session_id, lines));
        out.transcript_bytes = lines.written();
        return {};
    });
    if (!written) return std::move(written).take_error();
    return out;
}

}  // namespace korvel::providers::opencode
