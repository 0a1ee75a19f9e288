/*
 * Lists the projects under the home's tmp directory with a readable name each, and separately
 * finds chat files that exist in several projects. A project's name comes from the cheapest source
 * that has it: the registry, the project's root note, its chats, and at last the shortened hash.
 * What the note or the chats yield is put in the registry, which is saved once after the loop, so
 * later scans need not open those chats. The copy search shares no state with this; it compares
 * only file names and modification times.
 */
#include "providers/gemini_code/scan.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <unordered_map>

#include "providers/common.hpp"
#include "providers/gemini_code/chat_conversion.hpp"
#include "providers/gemini_code/chat_file.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "providers/session_scanner.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

namespace {

constexpr const char* kProvider = "gemini-code";
// What the watchers read of one file on their own thread.
constexpr off_t kLongChatBytes = off_t(8) << 20;

struct Resolved {
    std::string cwd, name;
};

// The first chat that carries this hash and names a directory settles the project. An error means
// that the caller must fall back to a name made from the hash.
Result<Resolved> resolve_from_chats(const fs::path& project_dir, const std::string& hash) {
    fs::path chats = project_dir / "chats";
    if (!path_exists(chats)) return err("No chats directory found");
    auto names = session_scanner::list_directory(chats);
    if (!names) return err("Failed to read chats directory: " + names.error());
    // A long chat that names no directory is read to its end: the short
    // ones go first, so that one long chat rarely holds up the watcher's start.
    std::vector<std::string> ordered, long_ones;
    for (const auto& name : *names) {
        if (!is_chat_file_name(name)) continue;
        struct stat st {};
        // Exactly 8 MiB is still short, and so is a chat that stat fails on; the read below then
        // deals with it.
        bool is_long = ::stat((chats / name).c_str(), &st) == 0 && st.st_size > kLongChatBytes;
        (is_long ? long_ones : ordered).push_back(name);
    }
    // Each group keeps the order of the listing, so only the length changes which chat is tried
    // first.
    ordered.insert(ordered.end(), long_ones.begin(), long_ones.end());
    for (const auto& name : ordered) {
        auto chat = read_chat_identity(chats / name);
        // An unreadable chat, one of another project and one without a directory are passed over
        // alike, as a later chat may still answer.
        if (!chat || chat->project_hash != hash || !chat->cwd) continue;
        auto& cwd = chat->cwd;
        auto project = get_project_name_from_path(*cwd);
        if (!project) return std::move(project).take_error();
        return Resolved{std::move(*cwd), std::move(project).value()};
    }
    return err("Could not determine project info from sessions");
}

// A registry that cannot be read is moved out of the way, so that one broken
// file does not keep every later scan from naming projects. False when it
// could not be moved: the caller then must not save over it.
bool move_aside(const fs::path& path, const std::string& cause) {
    std::string suffix = format_rfc3339(now_utc());
    // The time goes into a file name, so its colons are replaced: 03:04:05 becomes 03-04-05.
    for (char& c : suffix)
        if (c == ':') c = '-';
    fs::path aside = path;
    aside += ".unreadable-" + suffix;
    // The new name is in the same directory, so this is a plain rename that needs no copying.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        watcher_log(kProvider, logging::Level::Warn,
                    "⚠ Gemini project registry cannot be read (" + cause + ") nor moved aside (" + errno_text(errno) +
                        "); starting from an empty registry: " + path_text(path));
        return false;
    }
    watcher_log(kProvider, logging::Level::Warn,
                "⚠ Gemini project registry cannot be read (" + cause + "); moved aside to " + path_text(aside) +
                    ", starting from an empty registry");
    return true;
}

}  // namespace

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory) {
    fs::path home = config::expand_tilde(home_directory);
    if (!path_exists(home)) return err(ErrorCode::NotFound, "Gemini home directory not found: " + path_text(home));
    fs::path tmp = home / "tmp";
    // A home without tmp has no projects yet, which is an empty list; a missing home, above, is an
    // error.
    if (!path_exists(tmp)) return std::vector<ProjectInfo>{};

    auto registry_path = GeminiProjectRegistry::get_registry_path();
    if (!registry_path) return err("Failed to load project registry: " + registry_path.error());
    // Turns false when a broken registry could not be moved aside: the empty one built here would
    // otherwise replace that file at the end.
    bool may_save = true;
    GeminiProjectRegistry registry;
    if (auto loaded = GeminiProjectRegistry::load())
        registry = std::move(loaded).value();
    else
        may_save = move_aside(*registry_path, loaded.error());

    auto names = session_scanner::list_directory(tmp);
    if (!names) return err(names.code(), "Failed to read tmp directory: " + names.error());

    std::vector<std::pair<SystemTime, ProjectInfo>> found;
    for (const auto& hash : *names) {
        // The directory's name serves as the project hash and goes into the registry's JSON, so a
        // name that is not UTF-8 is left out.
        if (hash == "bin" || !is_valid_utf8(hash)) continue;
        fs::path dir = tmp / hash;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;

        std::string name;
        // A known project takes the stored name as it is: its directory is not hashed again, and
        // lastSeen keeps its old value.
        if (auto known = registry.get_project(hash)) {
            name = known->name;
        } else if (auto root = known_project_cwd(registry, dir, hash); root && get_project_name_from_path(*root)) {
            name = get_project_name_from_path(*root).value();
            registry.update_project(hash, *root, name);
        } else if (auto resolved = resolve_from_chats(dir, hash)) {
            name = resolved->name;
            registry.update_project(hash, std::move(resolved->cwd), resolved->name);
        } else {
            // The fallback name is not put in the registry, so the next scan tries again to find
            // the real one, perhaps from a newer chat.
            std::cerr << "Warning: Could not resolve project info for " << hash << ": " << resolved.error() << "\n";
            name = fallback_project_name(hash);
        }

        // Read again without following links, so a linked project directory is dated by the link
        // itself. A directory that vanished while its chats were read is left out of the list.
        if (::lstat(dir.c_str(), &st) != 0) continue;
        SystemTime modified = system_time_of(st.st_mtim);
        found.emplace_back(modified, ProjectInfo{std::move(name), hash, format_rfc3339(modified)});
    }

    // A failed save costs only the stored names; the list is returned all the same.
    if (may_save)
        if (auto s = registry.save(); !s) std::cerr << "Warning: Failed to save project registry: " << s.error() << "\n";
    return sort_projects_by_modified(std::move(found));
}

// Returns the paths to leave out: for each chat file name, every copy but the newest. An empty
// `follows` takes in all projects; otherwise the projects it refuses neither appear in the result
// nor compete with the others.
std::unordered_set<std::string> older_copies(const fs::path& tmp,
                                             const std::function<bool(const std::string& project)>& follows) {
    std::unordered_set<std::string> out;
    // Per file name, the newest so far: its path and time.
    std::unordered_map<std::string, std::pair<std::string, std::int64_t>> newest;
    auto projects = session_scanner::list_directory(tmp);
    if (!projects) return out;
    for (const auto& project : *projects) {
        if (follows && !follows(project)) continue;
        auto names = session_scanner::list_directory(tmp / project / "chats");
        // A project without a readable chats directory adds nothing and does not end the search.
        if (!names) continue;
        for (const auto& name : *names) {
            if (!is_chat_file_name(name)) continue;
            const fs::path p = tmp / project / "chats" / name;
            struct stat st;
            // Only regular files compete, so a link to a chat neither counts as a copy nor
            // displaces the file it points to.
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // Seconds and nanoseconds are joined into one number, so copies written within the
            // same second can still be ordered.
            const std::int64_t t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            // Inserts only when the name is new; otherwise the entry found is the newest copy so
            // far, to be compared with this one.
            auto [it, fresh] = newest.try_emplace(name, p.native(), t);
            if (fresh) continue;
            // With times 100, 300 and 200, the second copy displaces the first and the third goes
            // straight to the result, leaving 300. On equal times the copy met first stays.
            if (t > it->second.second) {
                // The old path is moved out before the entry is overwritten on the next line; the
                // other order would report the new copy as the older one.
                out.insert(std::move(it->second.first));
                it->second = {p.native(), t};
            } else {
                out.insert(p.native());
            }
        }
    }
    return out;
}

}  // namespace korvel::providers::gemini_code
