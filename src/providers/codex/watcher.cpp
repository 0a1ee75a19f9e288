/*
 * Follows session files with a polling service and turns a changed path into the event to publish.
 * CodexWatcher::create wires the parts: the service sends changes into a channel, the processor
 * thread reads them there through run_processor, and the resolver decides about each path it is
 * handed. resolve_session_file checks place and name first, then takes the session id from the
 * name, or failing that from the file's first lines, which also give the project. The watcher and
 * its processor share one running flag, so clearing it ends the loop.
 */
#include "providers/codex/watcher.hpp"

#include <nlohmann/json.hpp>

#include "util/file_io.hpp"
#include "util/line_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "providers/codex/scan.hpp"

namespace korvel::providers::codex {

using namespace std::chrono_literals;

// Filled by position, so the order must stay that of WatcherTexts. Texts ending in a space are
// continued with a path, an error or a session id. The watcher keeps a reference to this object,
// so it has to outlive the watcher.
const WatcherTexts kCodexTexts{
    "codex",
    "🔍 Starting Codex file monitoring",
    "Codex provider is not enabled",
    "Codex home directory does not exist: ",
    5000ms,
    "Codex file watcher error: ",
    "Codex file watcher channel disconnected",
    "🛑 Codex file monitoring stopped",
    "🛑 Stopping Codex file monitoring",
    "🆕 New Codex session detected: ",
    "📝 Codex session changed: ",
};

namespace {
const char* kProvider = "codex";

bool all_digits(const std::string& s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Subdirectories of `dir` whose names are `n` ASCII digits, in listing order.
std::vector<fs::path> digit_dirs(const fs::path& dir, std::size_t n) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code forms a missing or unreadable directory gives an empty list, and a
    // failure midway keeps what was found, where the plain forms would throw.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (all_digits(it->path().filename().native(), n) && is_dir(it->path())) out.push_back(it->path());
    return out;
}

std::optional<std::string> text_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    // get<std::string>() throws on another type, so a number or null under the key counts as
    // absent.
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}
}  // namespace

// Splits the stem at each hyphen and slides a window of five parts along it. For
// run-7-0123abcd-0000-1111-2222-0123456789ab the windows from `run` and `7` are 24 and 25 bytes
// long; the one from `0123abcd` is 36 and is returned.
std::optional<std::string> session_id_from_stem(const std::string& stem) {
    if (!is_valid_utf8(stem)) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = stem.find('-', i);
        parts.push_back(stem.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (parts.size() < 5) return std::nullopt;
    for (std::size_t s = 0; s + 5 <= parts.size(); ++s) {
        std::string joined = parts[s];
        for (std::size_t k = 1; k < 5; ++k) joined += "-" + parts[s + k];
        if (joined.size() == 36 &&
            std::all_of(joined.begin(), joined.end(), [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); }))
            return joined;
    }
    return std::nullopt;
}

namespace {
// The session's first lines hold its id and working directory; its first
// record can carry long instructions, so the bound is generous.
constexpr std::size_t kHeadBytes = 8u << 20;
// Past a longer line (or a NUL run) the lines after it are looked at, up to
// this far into the file.
constexpr std::uint64_t kHeadScanBytes = 4 * kHeadBytes;
}  // namespace

HeadFacts read_head(const fs::path& file) {
    HeadFacts out;
    // The first lines only, from a regular file, within a bound: a session
    // that starts with a huge line (or a device) costs the bound, not its size.
    auto f = file_io::open_regular(file);
    if (!f) return out;
    const std::uint64_t to = std::min(f->size, kHeadScanBytes);
    lines::LineReader reader(f->fd.get(), 0, to, kHeadBytes);
    std::optional<std::string> payload_id, payload_cwd;
    for (int n = 0; n < 10; ++n) {
        auto l = reader.next();
        // A read error and the end of the range both stop here, with what was found so far.
        if (!l || !*l) break;
        // A last line cut by the bound is not a line.
        if (!(*l)->ended && to < f->size) break;
        std::string line((*l)->text);
        // A line skipped here or below still counts as one of the ten.
        if (!is_valid_utf8(line)) continue;
        auto parsed = parse_json_lenient(line);
        if (!parsed || !parsed->is_object()) continue;
        const json& v = *parsed;
        const json* payload = nullptr;
        if (auto p = v.find("payload"); p != v.end() && p->is_object()) payload = &*p;
        if (!out.session_id) {
            if (auto id = text_member(v, "sessionId")) out.session_id = id;
            else if (payload && !payload_id) payload_id = text_member(*payload, "id");
        }
        if (!out.cwd) {
            if (auto c = text_member(v, "cwd")) out.cwd = c;
            else if (payload && !payload_cwd) payload_cwd = text_member(*payload, "cwd");
        }
    }
    if (!out.session_id) out.session_id = payload_id;
    if (!out.cwd) out.cwd = payload_cwd;
    return out;
}

// `a.jsonl` and `2025/01/02/a.jsonl` pass, `2025/a.jsonl` does not. Only the digits and their
// number are checked, not whether they make a date.
bool is_session_location(const std::vector<std::string>& below) {
    if (below.size() == 1) return true;
    return below.size() == 4 && all_digits(below[0], 4) && all_digits(below[1], 2) && all_digits(below[2], 2);
}

namespace {

struct Resolver {
    fs::path sessions_dir;
    ProjectFilter filter;

    std::optional<FileChangeEvent> operator()(const fs::path& path) const {
        return resolve_session_file(sessions_dir, filter, path);
    }
};

}  // namespace

// Goes from cheap to costly: place, name, stat, and reading the file last. When this gives
// nothing, run_processor tries the next path of the change.
std::optional<FileChangeEvent> resolve_session_file(const fs::path& sessions_dir, const ProjectFilter& filter,
                                                    const fs::path& path) {
    auto below = components_below(sessions_dir, path);
    if (!below || below->empty() || !is_session_location(*below)) return std::nullopt;
    std::string name = path.filename().native();
    if (!name.empty() && is_valid_utf8(name) && name[0] == '.') return std::nullopt;
    // The last dot decides: `a.jsonl` passes with the stem `a`, `a.jsonl.tmp` does not.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return std::nullopt;
    // Gone (deleted, renamed away) or not a file: nothing to publish.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    auto id = session_id_from_stem(name.substr(0, dot));
    // Read even when the name gave an id, because the project comes from here.
    HeadFacts head = read_head(path);
    if (!id) id = head.session_id;
    if (!id) {
        watcher_log(kProvider, logging::Level::Warn, "❌ Failed to extract session ID from: " + path_text(path));
        return std::nullopt;
    }
    std::string project = "unknown";
    if (head.cwd)
        if (auto last = korvel::last_component(*head.cwd)) project = *last;
    if (!filter.allows(project)) return std::nullopt;
    return FileChangeEvent{path, project, *id, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::unique_ptr<CodexWatcher>> CodexWatcher::create(const std::vector<std::string>&,
                                                           std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                           const events::EventBus& bus,
                                                           std::shared_ptr<const Clock> clock,
                                                           fs_notify::PollOptions poll) {
    auto setup = begin_construction(kCodexTexts);
    if (!setup) return std::move(setup).take_error();
    fs::path sessions = setup->home / "sessions";
    // Decides only which line is logged below; the directory is awaited either way.
    const bool waiting = !path_exists(sessions);
    watcher_log(kProvider, logging::Level::Info, "📁 Monitoring Codex sessions directory: " + path_text(sessions));

    auto [tx, rx] = fs_notify::make_channel();
    watcher_log(kProvider, logging::Level::Info, "⚙️  Using PollWatcher (checks file changes every 2s) for Codex sessions");
    auto svc = fs_notify::make_poll_service(tx.handler(), poll);
    if (!svc) return std::move(svc).take_error();
    {
        // Gives up our own sending end, so that the channel closes once the service is destroyed;
        // ~ProviderWatcher relies on that to wake the processor.
        auto drop = std::move(tx);
    }

    // The day directories are gathered for the log lines alone; the recursive watch below does not
    // use them.
    std::vector<fs::path> days;
    for (const auto& y : digit_dirs(sessions, 4))
        for (const auto& m : digit_dirs(y, 2))
            for (const auto& d : digit_dirs(m, 2)) days.push_back(d);
    watcher_log(kProvider, logging::Level::Info, "📂 Found " + std::to_string(days.size()) + " Codex session subdirectories to watch");
    for (const auto& d : days) watcher_log(kProvider, logging::Level::Info, "📁 Watching Codex session directory: " + path_text(d));
    // One recursive watch covers today's directory and every day, month and
    // year directory created while we run; the resolver keeps to the
    // YYYY/MM/DD layout.
    KORVEL_TRY(svc.value()->watch_awaited(sessions, fs_notify::Recursion::Recursive));
    if (waiting)
        log_waiting(kCodexTexts, setup->home, sessions);
    else
        watcher_log(kProvider, logging::Level::Info, "📂 Watching root sessions directory: " + path_text(sessions));

    RunningFlag running;
    Resolver resolver{sessions, ProjectFilter(setup->config)};
    auto processor = [rx = std::move(rx), resolver, bus, running, clock = std::move(clock)]() mutable {
        ProcessorSteps steps;
        steps.resolve = resolver;
        steps.clock = clock;
        run_processor(std::move(rx), kCodexTexts, steps, bus, running);
    };
    // The constructor starts the processor thread, so the watch has to be set up before this
    // point.
    return std::make_unique<CodexWatcher>(kCodexTexts, std::move(svc).value(), std::move(processor), std::move(upload_queue),
                                          running, setup->home);
}

}  // namespace korvel::providers::codex
