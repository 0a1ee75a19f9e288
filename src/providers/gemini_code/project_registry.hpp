#pragma once
// ~/.korvel/providers/gemini-code-projects.json: for each project hash, the
// working directory and name found once, so that later project scans need
// not read chat files again.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "error.hpp"

namespace korvel::providers::gemini_code {

namespace fs = std::filesystem;

struct GeminiProjectEntry {
    std::string cwd, name, lastSeen;
    bool operator==(const GeminiProjectEntry&) const = default;
};

class GeminiProjectRegistry {
public:
    // Under the configuration directory; its error text is passed on.
    static Result<fs::path> get_registry_path();
    // A missing file is an empty registry; an unreadable or malformed one an
    // error (the file is left as it is).
    static Result<GeminiProjectRegistry> load();
    // Parses the file's text: {"projects": {hash: {cwd, name, lastSeen}}}.
    static Result<GeminiProjectRegistry> parse(std::string_view text);

    // Replaces the file atomically with indented JSON, mode 0600.
    Status save() const;
    std::string to_text() const;

    // lastSeen is now.
    void update_project(std::string hash, std::string cwd, std::string name);
    std::optional<GeminiProjectEntry> get_project(const std::string& hash) const;
    const std::map<std::string, GeminiProjectEntry>& projects() const { return projects_; }

private:
    std::map<std::string, GeminiProjectEntry> projects_;
};

// The working directory a project hash stands for when the session itself
// does not reveal it: the registry's entry, else the root Gemini Code notes
// in the project's own directory (<tmp>/<dir>/.project_root). Only a
// directory whose hash is `hash` counts.
std::optional<std::string> known_project_cwd(const GeminiProjectRegistry& registry, const fs::path& project_dir,
                                             const std::string& hash);

// The same with the registry read from its file (an unreadable one is empty).
std::optional<std::string> known_project_cwd(const fs::path& project_dir, const std::string& hash);

}  // namespace korvel::providers::gemini_code
