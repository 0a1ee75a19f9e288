#include "providers/session_paths.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/homes.hpp"
#include "settings.hpp"
#include "util/paths.hpp"

namespace korvel::providers {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> resolved(const fs::path& p) {
    char out[PATH_MAX];
    if (!::realpath(p.c_str(), out)) return std::nullopt;
    return std::string(out);
}

// Whole components: ~/.claudex is not below ~/.claude.
bool is_below(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// `given` names a place inside `tree` by its own words: absolute, without
// "." or "..", below the tree as configured or as it resolves. Where it
// then resolves elsewhere, a link the user put in the tool's tree leads
// there.
bool named_inside(const std::string& given, const fs::path& tree) {
    const fs::path g(given);
    if (!g.is_absolute()) return false;
    for (const auto& part : g)
        if (part == "." || part == "..") return false;
    std::string t = tree.lexically_normal().string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (is_below(given, t)) return true;
    auto r = resolved(tree);
    return r && is_below(given, *r);
}

Error refused(const std::string& path, const std::string& why) {
    return err(ErrorCode::InvalidInput, path + " " + why);
}

// The checked decision on a path with every link resolved.
Status check_resolved(const ProviderFacts& p, const std::string& real, const std::string& given, Reach reach) {
    const auto home = Paths::current().home;
    const auto korvel = Paths::current().korvel_dir();
    const std::string shown = real == given ? given : given + " (" + real + ")";
    if (korvel) {
        const std::string korvel_real = resolved(*korvel).value_or(korvel->string());
        if (real == korvel_real || is_below(real, korvel_real)) {
            // The program's own files the provider writes: the transcript
            // cache of the providers whose files are converted, Copilot's
            // snapshots. Settings, keys, logs and the rest are not sessions.
            // A link in the tool's tree never leads to them.
            std::vector<fs::path> own;
            if (reach == Reach::Trees) own.push_back(*korvel / "cache" / p.id_text);
            if (reach == Reach::Trees && p.korvel_copies) own.push_back(*korvel / p.korvel_copies);
            for (const auto& dir : own)
                if (auto d = resolved(dir); d && is_below(real, *d)) return {};
            return refused(shown, std::string("is inside ~/.korvel and not a file ") + p.display_name + " records there");
        }
    }
    if (reach == Reach::Linked) return {};
    std::vector<fs::path> trees;
    auto cfg = config::load_provider_config(p.id_text);
    if (auto h = resolve_home(p, cfg ? cfg->homeDirectory : std::string())) trees.push_back(*h);
    if (auto h = default_home(p)) trees.push_back(*h);
    if (home)
        if (auto r = upload_root(p, *home)) trees.push_back(*r);
    for (const auto& t : trees)
        if (auto d = resolved(t); d && is_below(real, *d)) return {};
    // The tool's tree reaches it through a link the user made there: what
    // the link leads to is the tool's file, wherever it lies (~/.korvel
    // was refused above).
    if (real != given)
        for (const auto& t : trees)
            if (named_inside(given, t)) return {};
    return refused(shown, std::string("is not in ") + p.display_name + "'s home");
}

// The check for one provider, or with an empty id for whichever provider's
// trees hold the file.
Status check_for(std::string_view provider_id, const std::string& real, const std::string& given, Reach reach) {
    if (!provider_id.empty()) {
        const ProviderFacts* p = find_provider_facts(provider_id);
        if (!p) return err(ErrorCode::InvalidInput, "Unknown provider id: " + std::string(provider_id));
        return check_resolved(*p, real, given, reach);
    }
    for (const auto& p : provider_catalog())
        if (check_resolved(p, real, given, reach)) return {};
    return refused(given, "is not in a provider's home or the transcript cache");
}

}  // namespace

Result<fs::path> check_session_path(std::string_view provider_id, const fs::path& path, Reach reach) {
    auto real = resolved(path);
    if (!real) {
        const int e = errno;
        return err(errno_code(e), path.string() + ": " + errno_text(e));
    }
    KORVEL_TRY(check_for(provider_id, *real, path.string(), reach));
    return fs::path(*real);
}

Result<OpenSessionFile> open_session_file(std::string_view provider_id, const fs::path& path, Reach reach) {
    // A tree gives many small records: what was opened is checked alone.
    fs::path real = path;
    if (reach == Reach::Trees) KORVEL_TRY_ASSIGN(real, check_session_path(provider_id, path, reach));
    auto f = file_io::open_regular(real);
    if (!f) return std::move(f).take_error();
    // What the descriptor is, whatever the path names by now.
    char opened[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(f->fd.get());
    const ssize_t n = ::readlink(link.c_str(), opened, sizeof opened - 1);
    if (n <= 0) return err(ErrorCode::Io, path.string() + ": cannot tell which file was opened: " + errno_text(errno));
    const std::string at(opened, static_cast<std::size_t>(n));
    KORVEL_TRY(check_for(provider_id, at, path.string(), reach));
    return OpenSessionFile{std::move(f).value(), fs::path(at)};
}

}  // namespace korvel::providers
