#pragma once
// Where the user's files are, read from the environment (HOME,
// XDG_CONFIG_HOME) in one place; tests and tools point them elsewhere by
// setting HOME.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel {

namespace fs = std::filesystem;

struct Paths {
    std::optional<fs::path> home;         // HOME, else the user database's home
    std::optional<fs::path> config_home;  // $XDG_CONFIG_HOME when absolute, else ~/.config

    static Paths from_environment();

    // Those of the environment now.
    static Paths current();

    // ~/.korvel: settings, logs, caches and snapshots.
    std::optional<fs::path> korvel_dir() const;
    // <config home>/com.korvel.desktop: the session database.
    std::optional<fs::path> data_dir() const;
    // "~" or "~/..." with the home directory put in; anything else unchanged.
    std::string expand_tilde(const std::string& path) const;
};

// The last component of a path text; "." components and trailing slashes are
// ignored, and "..", "/", "." and names that are not UTF-8 have none.
std::optional<std::string> last_component(std::string_view path);

// Path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const fs::path& p);
// Metadata readable, symbolic links followed.
bool path_exists(const fs::path& p);
// `path` lies inside `base`, compared component by component (lexically).
// On success gives the components below base.
std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& path);

namespace config {
std::optional<fs::path> home_dir();
std::string expand_tilde(const std::string& path);
// ~/.korvel; "Could not find home directory" when there is no home.
Result<fs::path> get_config_dir();
// ~/.korvel, and its providers/ and logs/ folders, made when missing and
// then readable by their owner alone (~/.korvel too when it was made).
Status ensure_config_dir();
Status ensure_providers_dir();
Status ensure_logs_dir();
}  // namespace config

}  // namespace korvel
