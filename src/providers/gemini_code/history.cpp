/*
 * Converts each chat file under the home's tmp directory into the transcript cache and builds a
 * session record from the result. The scan makes two passes over what it finds: the first converts
 * the chats and collects the working directories they reveal, by project hash, and the second
 * converts again those that named none but whose project has since gained one. The registry, the
 * list of older copies and the revealed directories are set up before the first pass, because the
 * lookup given to the conversion reads from them.
 */
#include "providers/gemini_code/history.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "providers/common.hpp"
#include "providers/gemini_code/chat_conversion.hpp"
#include "providers/gemini_code/chat_file.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "providers/gemini_code/scan.hpp"
#include "providers/transcript_cache.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {
using namespace session_scanner;

namespace {

constexpr const char* kProvider = "gemini-code";

// Where a session that names no path of its own ran, if known otherwise.
using KnownCwd = std::function<std::optional<std::string>(const fs::path& chat, const std::string& hash)>;

// Converts one chat and fills its record from the conversion's result, so a record exists only
// when the conversion succeeded. The lookup is bound to this chat's path here because the
// conversion passes it only the project hash.
Result<SessionInfo> parse_session_file(const fs::path& path, const KnownCwd& known) {
    const std::string session_id = file_utils::extract_session_id_from_filename(path);
    auto dir = transcript_cache::prepare_directory(kProvider);
    if (!dir) {
        if (dir.code() == ErrorCode::NotFound) return err("Could not find home directory");
        return err("Failed to create cache directory: " + dir.error());
    }
    auto chat = convert_chat(path, *dir, session_id, [&](const std::string& hash) { return known(path, hash); });
    if (!chat) {
        // The code decides which stage the error text blames: Io and Limit count as reading,
        // InvalidInput as parsing, and whatever remains is put down to writing the cache.
        switch (chat.code()) {
            case ErrorCode::Io:
            case ErrorCode::Limit: return err("Failed to read file: " + chat.error());
            case ErrorCode::InvalidInput: return err("Failed to parse Gemini session JSON: " + chat.error());
            default: return err("Failed to write cached JSONL: " + chat.error());
        }
    }
    // A chat without its last change time ends with its last message.
    const std::optional<std::string>& end = chat->head.lastUpdated ? chat->head.lastUpdated : chat->last_message_time;
    Timing timing = timing_of(db_helpers::parse_rfc3339(chat->head.startTime),
                              end ? db_helpers::parse_rfc3339(*end) : std::nullopt);

    SessionInfo s;
    s.provider = kProvider;
    // With a directory such as /home/ann/site the name is "site"; a directory without a last
    // component gives the whole hash instead. Without a directory the name is the shortened hash.
    if (chat->cwd) {
        auto name = last_component(*chat->cwd);
        s.project_name = name ? *name : chat->head.projectHash;
    } else {
        s.project_name = fallback_project_name(chat->head.projectHash);
    }
    s.session_id = session_id;
    s.file_path = chat->file;
    s.file_name = session_id + ".jsonl";
    s.session_start_time = timing.start;
    s.session_end_time = timing.end;
    s.duration_ms = timing.duration_ms;
    s.file_size = chat->bytes;
    // The directory and the hash are moved out last, since the project name above is still derived
    // from them.
    s.cwd = std::move(chat->cwd);
    s.project_hash = std::move(chat->head.projectHash);
    return s;
}

fs::path project_dir_of(const fs::path& chat) { return chat.parent_path().parent_path(); }

}  // namespace

Result<std::vector<SessionInfo>> scan_gemini_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path tmp = base / "tmp";
    if (!path_exists(tmp)) return out;
    auto projects = list_directory(tmp);
    if (!projects) return err(projects.code(), "Failed to read Gemini tmp directory: " + projects.error());
    auto loaded = GeminiProjectRegistry::load();
    // A registry that fails to load counts as empty: the scan goes on and relies on the project's
    // note and the chats themselves.
    const GeminiProjectRegistry registry = loaded ? std::move(loaded).value() : GeminiProjectRegistry{};
    // A session that names no path takes the directory its project's other
    // sessions revealed; those are only known once all have been read.
    std::map<std::string, std::string> revealed;
    // Positions in the result with their chat files. An index stays right while the result grows,
    // where a pointer or reference to the element could dangle.
    std::vector<std::pair<std::size_t, fs::path>> unplaced;
    const auto older = older_copies(tmp);
    // The registry and the project's note come before what other chats revealed. The map is
    // captured by reference, so each call sees the directories added up to then.
    const KnownCwd known = [&](const fs::path& chat, const std::string& hash) -> std::optional<std::string> {
        if (auto cwd = known_project_cwd(registry, project_dir_of(chat), hash)) return cwd;
        if (auto it = revealed.find(hash); it != revealed.end()) return it->second;
        return std::nullopt;
    };
    for (const auto& project : *projects) {
        if (project == "bin") continue;
        struct stat st;
        if (::stat((tmp / project).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const fs::path chats = tmp / project / "chats";
        if (!path_exists(chats)) continue;
        auto names = list_directory(chats);
        if (!names) continue;
        for (const auto& name : *names) {
            if (!is_chat_file_name(name)) continue;
            // Asked before each conversion; a stop gives up the whole scan with an error, not a
            // partial list.
            if (log.stopped()) return err(ErrorCode::Unavailable, lines::kStoppedText);
            const fs::path file = chats / name;
            // The set holds path texts built as tmp, project, "chats", name, so this path must be
            // put together the same way to be found in it.
            if (older.count(file.native())) continue;
            auto s = parse_session_file(file, known);
            if (!log.parsed(s, "Gemini session", path_text(file))) continue;
            // The first directory revealed for a hash stays, as emplace does not replace an
            // existing entry.
            if (s->cwd && s->project_hash)
                revealed.emplace(*s->project_hash, *s->cwd);
            else if (s->project_hash)
                unplaced.emplace_back(out.size(), file);
            out.push_back(std::move(*s));
        }
    }
    // If the first chat of a project names no directory and the second reveals /home/ann/app,
    // position 0 is converted again here and now finds it through the lookup. A second conversion
    // that fails or still lacks a directory leaves the first record in place. Nothing is added or
    // removed, so the stored positions stay valid.
    for (const auto& [at, file] : unplaced) {
        if (!revealed.count(*out[at].project_hash)) continue;
        if (auto s = parse_session_file(file, known); s && s->cwd) out[at] = std::move(*s);
    }
    log.found(out.size(), "Gemini");
    return out;
}

}  // namespace korvel::providers::gemini_code
