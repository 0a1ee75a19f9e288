#include "providers/gemini_code/watcher.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "providers/gemini_code/chat_file.hpp"
#include "providers/gemini_code/conversion_lane.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "providers/transcript_cache.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

using namespace std::chrono_literals;

const WatcherTexts kGeminiTexts{
    "gemini-code",
    "🔍 Starting Gemini Code file monitoring",
    "Gemini Code provider is not enabled",
    "Gemini Code home directory does not exist: ",
    5000ms,
    "File watcher error: ",
    "File watcher channel disconnected",
    "🛑 Gemini Code file monitoring stopped",
    "🛑 Stopping Gemini Code file monitoring",
    "🆕 New Gemini session detected: ",
    "📝 Gemini session changed: ",
};

namespace {

constexpr const char* kProvider = "gemini-code";

void log_line(logging::Level level, const std::string& message) { watcher_log(kProvider, level, message); }

// The first eight characters of a hash, as the log shows a project.
std::string short_hash(const std::string& hash) {
    return fallback_project_name(hash).substr(std::string_view("gemini-").size());
}

// The directories the chats converted in this run revealed, by project
// directory and hash. Bounded: past it a project's directory is found again
// in its transcripts.
class PlacedProjects {
public:
    std::optional<std::string> find(const std::string& key) const {
        std::lock_guard lk(mu_);
        auto it = cwd_.find(key);
        if (it == cwd_.end()) return std::nullopt;
        return it->second;
    }
    // True when the project had no directory in this run before.
    bool place(const std::string& key, const std::string& cwd) {
        std::lock_guard lk(mu_);
        if (cwd_.size() >= 4096) cwd_.clear();
        return cwd_.insert_or_assign(key, cwd).second;
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::string> cwd_;
};

PlacedProjects& placed_projects() {
    static PlacedProjects placed;
    return placed;
}

std::string project_key(const fs::path& project_dir, const std::string& hash) {
    return project_dir.native() + '\n' + hash;
}

// What the first line of a cached transcript says of its directory: every
// line starts with it ("cwd" sorts first).
enum class TranscriptCwd { Unknown, None, Some };
TranscriptCwd transcript_cwd(const fs::path& transcript, std::string* cwd) {
    constexpr std::size_t kPrefix = 64 * 1024;  // more than any path
    auto f = file_io::open_regular(transcript);
    if (!f) return TranscriptCwd::Unknown;
    auto text = file_io::read_at(f->fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(f->size, kPrefix)));
    if (!text) return TranscriptCwd::Unknown;
    std::string_view t = *text;
    constexpr std::string_view kHead = "{\"cwd\":";
    if (!t.starts_with(kHead)) return TranscriptCwd::Unknown;
    t.remove_prefix(kHead.size());
    if (t.starts_with("null")) return TranscriptCwd::None;
    if (!t.starts_with('"')) return TranscriptCwd::Unknown;
    std::size_t end = 1;
    while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
    if (end >= t.size()) return TranscriptCwd::Unknown;
    auto v = parse_json_lenient(t.substr(0, end + 1));
    if (!v || !v->is_string()) return TranscriptCwd::Unknown;
    if (cwd) *cwd = v->get<std::string>();
    return TranscriptCwd::Some;
}

// The other chats of a project (`chat` left out), at most a bounded number.
std::vector<fs::path> other_chats(const fs::path& chat) {
    constexpr std::size_t kMaxChats = 1024;
    std::vector<fs::path> out;
    const fs::path chats = chat.parent_path();
    std::error_code ec;
    fs::directory_iterator it(chats, ec), end;
    for (; !ec && it != end && out.size() < kMaxChats; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename() == chat.filename() || !is_chat_file_name(p.filename().native())) continue;
        out.push_back(p);
    }
    return out;
}

// The directory another chat of the project revealed, read from its transcript.
std::optional<std::string> revealed_by_other_chats(const fs::path& chat, const fs::path& cache_dir,
                                                   const std::string& hash) {
    for (const auto& other : other_chats(chat)) {
        std::string cwd;
        const fs::path transcript = transcript_cache::file_of(cache_dir, file_utils::extract_session_id_from_filename(other));
        if (transcript_cwd(transcript, &cwd) == TranscriptCwd::Some && !cwd.empty() && cwd != "/" &&
            is_valid_utf8(cwd) && sha256_hex(cwd) == hash)
            return cwd;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> GeminiWatcher::chat_file_project(const fs::path& tmp, const fs::path& path,
                                                           const FollowedProjects& followed) {
    std::string name = path.filename().native();
    if (!is_valid_utf8(name) || name.empty() || name[0] == '.') return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) return std::nullopt;
    if (!name.starts_with("session-")) return std::nullopt;
    // tmp is watched as a whole: only <hash>/chats/<file> is a chat file.
    auto below = components_below(tmp, path);
    if (!below || below->size() != 3 || (*below)[1] != "chats") return std::nullopt;
    const std::string& hash = (*below)[0];
    if (!is_valid_utf8(hash) || !followed.follows(hash)) return std::nullopt;
    return hash;
}

Result<FileChangeEvent> GeminiWatcher::convert_chat_file(const fs::path& path, const std::string&,
                                                         const ConversionLimits& limits, std::vector<fs::path>* unplaced) {
    const std::string session_id = file_utils::extract_session_id_from_filename(path);
    auto dir = transcript_cache::prepare_directory(kProvider);
    if (!dir) {
        if (dir.code() == ErrorCode::NotFound) return err(ErrorCode::NotFound, "Could not determine home directory");
        return std::move(dir).take_error();
    }
    // The hash written in the file, not the directory's name.
    const fs::path project_dir = path.parent_path().parent_path();
    auto known = [&](const std::string& hash) -> std::optional<std::string> {
        if (auto cwd = known_project_cwd(project_dir, hash)) return cwd;
        if (auto cwd = placed_projects().find(project_key(project_dir, hash))) return cwd;
        return revealed_by_other_chats(path, *dir, hash);
    };
    auto chat = convert_chat(path, *dir, session_id, known, limits);
    if (!chat) return std::move(chat).take_error();
    const std::string& hash = chat->head.projectHash;
    if (chat->cwd && placed_projects().place(project_key(project_dir, hash), *chat->cwd) && unplaced) {
        for (auto& other : other_chats(path)) {
            const fs::path transcript =
                transcript_cache::file_of(*dir, file_utils::extract_session_id_from_filename(other));
            if (transcript_cwd(transcript, nullptr) == TranscriptCwd::None) unplaced->push_back(std::move(other));
        }
    }

    FileChangeEvent ev;
    ev.path = chat->file;
    ev.session_id = session_id;
    ev.file_size = chat->bytes;
    // Named as the history scan names it, from the hash the file holds.
    if (chat->cwd) {
        auto name = last_component(*chat->cwd);
        ev.project_name = name ? *name : hash;
    } else {
        ev.project_name = fallback_project_name(hash);
    }
    return ev;
}

Result<std::unique_ptr<GeminiWatcher>> GeminiWatcher::create(const std::vector<std::string>& projects,
                                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                             const events::EventBus& bus,
                                                             std::shared_ptr<const Clock> clock) {
    auto setup = begin_construction(kGeminiTexts);
    if (!setup) return std::move(setup).take_error();
    fs::path tmp = setup->home / "tmp";
    const bool waiting = !path_exists(tmp);
    log_line(logging::Level::Info, "📁 Monitoring " + std::to_string(projects.size()) + " Gemini Code projects");

    auto [tx, rx] = fs_notify::make_channel();
    auto svc = fs_notify::make_inotify_service(tx.handler());
    if (!svc) return std::move(svc).take_error();
    // One recursive watch on tmp covers every chats directory, also one that
    // appears later, with what was written into it before it was seen.
    KORVEL_TRY((*svc)->watch_awaited(tmp, fs_notify::Recursion::Recursive));
    if (waiting) log_waiting(kGeminiTexts, setup->home, tmp);

    FollowedProjects followed;
    followed.all = project_selection_of(setup->config) == ProjectSelection::All;
    std::vector<fs::path> selected;  // a selection's chats folders, each waited for
    for (const auto& hash : projects) {
        if (!transcript_cache::is_plain_component(hash) || hash == "bin") {
            log_line(logging::Level::Warn, "⚠ Skipping Gemini project entry that is not a project directory name: " +
                                               logging::quoted(hash));
            continue;
        }
        followed.hashes.insert(hash);
        fs::path chats = tmp / hash / "chats";
        if (!followed.all) selected.push_back(chats);
        struct stat st;
        if (::stat(chats.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            log_line(logging::Level::Info, "📂 Watching Gemini project: " + short_hash(hash));
        else
            log_line(logging::Level::Warn, "⚠ Project chats directory not found: " + path_text(chats));
    }

    RunningFlag running;
    // Besides the service, the background conversions send into the channel:
    // a chat whose transcript is ready comes back as a change of it.
    auto processor = [rx = std::move(rx), tx = std::move(tx), tmp, followed = std::move(followed), bus, running,
                      clock = std::move(clock)]() mutable {
        // A chat that gives its project a directory brings back the chats
        // recorded without one, each as a change of its own to be handled
        // although the chat itself did not change.
        auto stale = std::make_shared<StaleFiles>(4096);
        auto again = [tx, stale](std::vector<fs::path> chats) {
            for (const auto& chat : chats) stale->send_again(tx, chat);
        };
        ConversionLane lane(
            [again](const fs::path& p, const std::string& hash, const ConversionLimits& limits) {
                std::vector<fs::path> unplaced;
                auto ev = convert_chat_file(p, hash, limits, &unplaced);
                again(std::move(unplaced));
                return ev;
            },
            [tx](const fs::path& p) {
                fs_notify::Change ready;
                ready.kind = fs_notify::ChangeKind::Modify;
                ready.modify = fs_notify::ModifyKind::Data;
                ready.paths = {p};
                tx.send(std::move(ready));
            },
            ConversionLane::Options{});
        ProcessorSteps steps;
        steps.clock = clock;
        steps.stale = [stale](const fs::path& p) { return stale->take(p); };
        steps.qualifies = [&](const fs::path& p) { return chat_file_project(tmp, p, followed).has_value(); };
        steps.resolve = [&](const fs::path& p) -> std::optional<FileChangeEvent> {
            auto hash = chat_file_project(tmp, p, followed);
            if (!hash) return std::nullopt;
            return lane.resolve(p, *hash);
        };
        run_processor(std::move(rx), kGeminiTexts, steps, bus, running);
    };
    return std::make_unique<GeminiWatcher>(kGeminiTexts, std::move(svc).value(), std::move(processor),
                                           std::move(upload_queue), running, setup->home, std::move(selected));
}

}  // namespace korvel::providers::gemini_code
