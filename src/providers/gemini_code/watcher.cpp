#include "providers/gemini_code/watcher.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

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

Result<FileChangeEvent> GeminiWatcher::convert_chat_file(const fs::path& path, const std::string& directory_hash,
                                                         const ConversionLimits& limits) {
    const std::string session_id = file_utils::extract_session_id_from_filename(path);
    auto dir = transcript_cache::prepare_directory(kProvider);
    if (!dir) {
        if (dir.code() == ErrorCode::NotFound) return err(ErrorCode::NotFound, "Could not determine home directory");
        return std::move(dir).take_error();
    }
    // The hash written in the file, not the directory's name.
    const fs::path project_dir = path.parent_path().parent_path();
    auto chat = convert_chat(
        path, *dir, session_id, [&](const std::string& hash) { return known_project_cwd(project_dir, hash); }, limits);
    if (!chat) return std::move(chat).take_error();

    FileChangeEvent ev;
    ev.path = chat->file;
    ev.session_id = session_id;
    ev.file_size = chat->bytes;
    // Every line carries the inferred directory, so its last component is
    // what the transcript's first line would give.
    std::optional<std::string> name;
    if (chat->cwd && chat->lines > 0) name = last_component(*chat->cwd);
    ev.project_name = name ? *name : fallback_project_name(directory_hash);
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
    if (waiting) log_waiting(kGeminiTexts, tmp);

    FollowedProjects followed;
    followed.all = project_selection_of(setup->config) == ProjectSelection::All;
    for (const auto& hash : projects) {
        if (!transcript_cache::is_plain_component(hash) || hash == "bin") {
            log_line(logging::Level::Warn, "⚠ Skipping Gemini project entry that is not a project directory name: " +
                                               logging::quoted(hash));
            continue;
        }
        followed.hashes.insert(hash);
        fs::path chats = tmp / hash / "chats";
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
        ConversionLane lane(
            [](const fs::path& p, const std::string& hash, const ConversionLimits& limits) {
                return convert_chat_file(p, hash, limits);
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
        steps.qualifies = [&](const fs::path& p) { return chat_file_project(tmp, p, followed).has_value(); };
        steps.resolve = [&](const fs::path& p) -> std::optional<FileChangeEvent> {
            auto hash = chat_file_project(tmp, p, followed);
            if (!hash) return std::nullopt;
            return lane.resolve(p, *hash);
        };
        run_processor(std::move(rx), kGeminiTexts, steps, bus, running);
    };
    return std::make_unique<GeminiWatcher>(kGeminiTexts, std::move(svc).value(), std::move(processor),
                                           std::move(upload_queue), running);
}

}  // namespace korvel::providers::gemini_code
