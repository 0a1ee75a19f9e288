/*
 * Keeps the directory and name found for each project hash in a JSON file and answers which
 * directory a hash stands for. Loading checks the text against a fixed shape before filling the
 * map; updates change only the map until it is saved. The lookup accepts a directory, from the
 * registry or from the project's own note, only after hashing it again, so a wrong entry in either
 * is not believed.
 */
#include "providers/gemini_code/project_registry.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "json/json_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "json/strict_record.hpp"
#include "settings.hpp"
#include "util/file_io.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

namespace {

namespace sr = strict_record;

// The shapes refer to one another by address, so they are static and built from the inside out:
// entry, table, registry.
const sr::Shape& registry_shape() {
    static const sr::Shape entry = sr::record({
        {"cwd", &sr::text(), true},
        {"name", &sr::text(), true},
        {"lastSeen", &sr::text(), true},
    });
    static const sr::Shape table = sr::map_of(entry);
    static const sr::Shape registry = sr::record({{"projects", &table, true}});
    return registry;
}

// One entry per project; a registry near this is not ours.
constexpr std::uint64_t kRegistryBytes = 16ull << 20;

}  // namespace

Result<fs::path> GeminiProjectRegistry::get_registry_path() {
    auto dir = config::get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return *dir / "providers" / "gemini-code-projects.json";
}

// The fields are taken without further tests because the read against the shape has already
// refused a document that lacks them or holds other types.
Result<GeminiProjectRegistry> GeminiProjectRegistry::parse(std::string_view text) {
    auto doc = sr::read(text, registry_shape());
    if (!doc) return std::move(doc).take_error();
    GeminiProjectRegistry r;
    for (auto& [hash, e] : (*doc)["projects"].items())
        r.projects_[hash] = {e["cwd"].get<std::string>(), e["name"].get<std::string>(), e["lastSeen"].get<std::string>()};
    return r;
}

Result<GeminiProjectRegistry> GeminiProjectRegistry::load() {
    auto path = get_registry_path();
    if (!path) return std::move(path).take_error();
    struct stat st;
    // Only a missing file counts as empty. lstat does not follow links, so a link to nowhere is
    // not taken for a missing file, and other failures are left for the read below to report.
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return GeminiProjectRegistry{};
    auto text = file_io::read_file(*path, kRegistryBytes);
    if (!text) return std::move(text).take_error();
    return parse(*text);
}

// The map is sorted by hash, so equal registries give equal text whatever the order of their
// updates.
std::string GeminiProjectRegistry::to_text() const {
    ojson table = ojson::object();
    for (const auto& [hash, e] : projects_) {
        ojson entry = ojson::object();
        entry["cwd"] = e.cwd;
        entry["name"] = e.name;
        entry["lastSeen"] = e.lastSeen;
        table[hash] = std::move(entry);
    }
    ojson doc = ojson::object();
    doc["projects"] = std::move(table);
    return dump_indented(doc);
}

Status GeminiProjectRegistry::save() const {
    auto path = get_registry_path();
    if (!path) return std::move(path).take_error();
    // The directory may not exist before the first save, and the write needs it in place.
    KORVEL_TRY(config::ensure_providers_dir());
    return file_io::write_file_atomic(*path, to_text());
}

// Replaces the whole entry of a known hash, in memory only; it reaches the file when save is
// called.
void GeminiProjectRegistry::update_project(std::string hash, std::string cwd, std::string name) {
    projects_[std::move(hash)] = {std::move(cwd), std::move(name), format_rfc3339(now_utc())};
}

// Returns a copy, which stays good when the entry is later replaced.
std::optional<GeminiProjectEntry> GeminiProjectRegistry::get_project(const std::string& hash) const {
    auto it = projects_.find(hash);
    if (it == projects_.end()) return std::nullopt;
    return it->second;
}

namespace {

// A path, a line feed at most; anything larger is not such a note.
constexpr std::uint64_t kProjectRootBytes = 64 * 1024;

// The hash is over the exact bytes, so "/home/ann/app" and "/home/ann/app/" stand for different
// projects. The root and text that is not UTF-8 are refused before hashing.
bool stands_for(const std::string& cwd, const std::string& hash) {
    return !cwd.empty() && cwd != "/" && is_valid_utf8(cwd) && sha256_hex(cwd) == hash;
}

}  // namespace

std::optional<std::string> known_project_cwd(const GeminiProjectRegistry& registry, const fs::path& project_dir,
                                             const std::string& hash) {
    // An entry whose directory does not hash to this project is passed over, and the note gets its
    // turn.
    if (auto e = registry.get_project(hash); e && stands_for(e->cwd, hash)) return e->cwd;
    auto text = file_io::read_file(project_dir / ".project_root", kProjectRootBytes);
    if (!text) return std::nullopt;
    // The hash was made without a line ending, so a note holding "/home/ann/app" and a line feed
    // would not match until its tail is stripped.
    std::string cwd = std::move(text).value();
    while (!cwd.empty() && (cwd.back() == '\n' || cwd.back() == '\r' || cwd.back() == ' ')) cwd.pop_back();
    if (stands_for(cwd, hash)) return cwd;
    return std::nullopt;
}

// Reads the registry file on each call; a caller with many chats should load it once and use the
// form above.
std::optional<std::string> known_project_cwd(const fs::path& project_dir, const std::string& hash) {
    auto registry = GeminiProjectRegistry::load();
    return known_project_cwd(registry ? *registry : GeminiProjectRegistry{}, project_dir, hash);
}

}  // namespace korvel::providers::gemini_code
