/*
 * Works out the home and configuration directories from the environment, and creates the folders
 * under the home one. The functions in config build a fresh Paths on each call, so a changed HOME
 * takes effect at once and no state is kept. The ensure functions first resolve the root
 * directory, then share ensure_dir() for creation and modes.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/utf8.hpp"

namespace korvel {

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Walks both paths in step until base is used up: base "/a/b/" and path "/a/b/c/d" give {"c",
// "d"}. Equal paths give an empty list, which differs from nullopt, the answer for a path outside
// base.
std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& path) {
    auto b = base.begin(), p = path.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *b != *p) return std::nullopt;
        ++p;
    }
    std::vector<std::string> rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest.push_back(p->native());
    return rest;
}

namespace {

// HOME when set and not empty, else the user database's home for the real uid.
std::optional<fs::path> home_from_environment() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw, *result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only a null result tells that apart.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return fs::path(result->pw_dir);
    return std::nullopt;
}

}  // namespace

Paths Paths::from_environment() {
    Paths p;
    p.home = home_from_environment();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute())
        p.config_home = fs::path(xdg);
    else if (p.home)
        p.config_home = *p.home / ".config";
    return p;
}

Paths Paths::current() { return from_environment(); }

std::optional<fs::path> Paths::korvel_dir() const {
    if (!home) return std::nullopt;
    return *home / ".korvel";
}

std::optional<fs::path> Paths::data_dir() const {
    if (!config_home) return std::nullopt;
    return *config_home / "com.korvel.desktop";
}

std::string Paths::expand_tilde(const std::string& path) const {
    // "~name/x" is left as it is: only the user's own home is put in.
    if (path != "~" && path.rfind("~/", 0) != 0) return path;
    if (!home) return path;
    // Dropping just the "~" keeps the slash: "~/a" with home "/home/u" gives "/home/u/a".
    return home->string() + path.substr(1);
}

std::optional<std::string> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::string_view s = path;
    while (!s.empty()) {
        std::size_t slash = s.find('/');
        std::string_view part = s.substr(0, slash);
        // Empty and "." parts never replace an earlier name, so "a/b/./" gives "b".
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        s.remove_prefix(slash + 1);
    }
    if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
    return std::string(*last);
}

namespace config {

std::optional<fs::path> home_dir() { return Paths::current().home; }

std::string expand_tilde(const std::string& path) { return Paths::current().expand_tilde(path); }

Result<fs::path> get_config_dir() {
    auto dir = Paths::current().korvel_dir();
    if (!dir) return err(ErrorCode::NotFound, "Could not find home directory");
    return *dir;
}

namespace {

Status ensure_dir(const fs::path& path) {
    std::error_code ec;
    struct stat st;
    // Anything already at the path ends the call here, so the mode of an existing folder is not
    // touched.
    if (::stat(path.c_str(), &st) == 0) return {};
    auto root = get_config_dir();
    if (!root) return std::move(root).take_error();
    // Must be asked before create_directories, which makes a missing root on the way to a
    // subfolder.
    bool root_existed = ::stat(root->c_str(), &st) == 0;
    fs::create_directories(path, ec);
    if (ec) return err("Failed to create " + path_text(path) + ": " + ec.message());
    auto owner_only = [](const fs::path& dir) -> Status {
        if (::chmod(dir.c_str(), 0700) != 0) return err("Failed to set the mode of " + path_text(dir) + ": " + errno_text(errno));
        return {};
    };
    // The mode create_directories leaves depends on the umask; chmod sets it exactly.
    KORVEL_TRY(owner_only(path));
    if (!root_existed && path != *root) KORVEL_TRY(owner_only(*root));
    return {};
}

}  // namespace

Status ensure_config_dir() {
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return ensure_dir(*dir);
}

Status ensure_providers_dir() {
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return ensure_dir(*dir / "providers");
}

Status ensure_logs_dir() {
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return ensure_dir(*dir / "logs");
}

}  // namespace config
}  // namespace korvel
