/*
 * Reads the Codex settings and lists the paths that key its `projects` table, newest first. A
 * missing home, an unreadable file, bad UTF-8 and bad TOML end the scan with an error. A key that
 * cannot be used is skipped and the rest are still listed.
 */
#include "providers/codex/scan.hpp"
#include "util/file_io.hpp"

#include <sys/stat.h>

#include <sstream>
#include <toml++/toml.h>

#include "providers/common.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::codex {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory) {
    auto home = resolve_home(provider_facts(ProviderId::Codex), home_directory);
    if (!home) return err("Codex home directory not found. Tried: " + home_directory);

    fs::path file = *home / "config.toml";
    // A home without a config file has no projects yet, which is an empty list and not an error.
    if (!path_exists(file)) return std::vector<ProjectInfo>{};
    auto text = file_io::read_file(file, file_io::kSmallFileBytes);
    if (!text) return err("Failed to read Codex config: " + text.error());
    if (!is_valid_utf8(*text)) return err("Failed to read Codex config: stream did not contain valid UTF-8");

    toml::table doc;
    try {
        doc = toml::parse(*text, std::string_view(file.native()));
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
        return err("Failed to parse Codex config: " + msg.str());
    }
    std::vector<std::pair<SystemTime, ProjectInfo>> found;
    if (auto* node = doc.get("projects")) {
        auto* projects = node->as_table();
        if (!projects) return err("Failed to parse Codex config: invalid type: projects must be a table");
        for (const auto& [key, value] : *projects) {
            (void)value;
            // The key is the project's path and its value is not needed; a key of blanks alone
            // names nothing.
            std::string trimmed(trim_unicode(key.str()));
            if (trimmed.empty()) continue;
            struct stat st;
            // A project whose path is gone has no modification time to sort by, so it is left out.
            if (::stat(trimmed.c_str(), &st) != 0) continue;
            auto name = korvel::last_component(trimmed);
            if (!name) continue;
            SystemTime t = system_time_of(st.st_mtim);
            found.emplace_back(t, ProjectInfo{*name, trimmed, format_rfc3339(t)});
        }
    }
    return sort_projects_by_modified(std::move(found));
}

}  // namespace korvel::providers::codex
