#include "providers/transcript_cache.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "settings.hpp"
#include "util/file_io.hpp"

namespace korvel::providers::transcript_cache {

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

// The cache folders made in this process, by path: whoever makes one again
// after it went (a conversion, a catch-up, the keeper), the keeper learns it
// was lost, though it may not have seen it gone between two looks, nor told
// the new folder from the old (the file system gives a removed folder's
// inode number to the next one made).
struct Made {
    bool ever = false;
    std::uint64_t again = 0;  // times made again after it was there
};

struct Folders {
    std::mutex mu;
    std::map<std::string, Made> made;
};

Folders& folders() {
    // Never destroyed: threads still converting at exit may make one.
    static auto* f = new Folders();
    return *f;
}

// Notes a folder there after a prepare; `created`: this call made it.
Made note_prepared(const fs::path& dir, bool created) {
    Folders& f = folders();
    std::lock_guard lk(f.mu);
    // Bounded by the homes one process knows (tests make many).
    if (f.made.size() >= 256 && !f.made.count(dir.native())) f.made.clear();
    Made& m = f.made[dir.native()];
    if (created && m.ever) ++m.again;
    m.ever = true;
    return m;
}

Made made_of(const fs::path& dir) {
    Folders& f = folders();
    std::lock_guard lk(f.mu);
    auto it = f.made.find(dir.native());
    return it == f.made.end() ? Made{} : it->second;
}

Result<fs::path> prepare(const std::string& provider_id, Made* made) {
    if (!is_plain_component(provider_id)) return err(ErrorCode::InvalidInput, "Invalid provider id: " + provider_id);
    auto root = config::get_config_dir();
    if (!root) return std::move(root).take_error();
    KORVEL_TRY(config::ensure_config_dir());
    fs::path dir = *root / "cache" / provider_id;
    std::error_code ec;
    const bool created = fs::create_directories(dir, ec);
    if (ec) return err(ErrorCode::Io, ec.message());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(ErrorCode::Io, "Not a directory");
    const Made m = note_prepared(dir, created);
    if (made) *made = m;
    return dir;
}

}  // namespace

Result<fs::path> prepare_directory(const std::string& provider_id) { return prepare(provider_id, nullptr); }

fs::path file_of(const fs::path& dir, const std::string& session_id) { return dir / (session_id + ".jsonl"); }

Result<fs::path> write(const fs::path& dir, const std::string& session_id, std::string_view transcript) {
    if (!is_plain_component(session_id))
        return err(ErrorCode::InvalidInput, "Invalid session id for the transcript cache: " + session_id);
    fs::path file = file_of(dir, session_id);
    KORVEL_TRY(file_io::write_file_atomic(file, transcript));
    return file;
}

namespace {

struct Failures {
    std::mutex mu;
    std::unordered_map<std::string, std::string> said;  // provider NUL source -> what
};

Failures& failures() {
    // Never destroyed: threads still converting at exit may report to it.
    static auto* f = new Failures();
    return *f;
}

}  // namespace

bool first_failure(const std::string& provider_id, const std::string& source, const std::string& what) {
    Failures& f = failures();
    std::lock_guard lk(f.mu);
    std::string key = provider_id + '\0' + source;
    auto it = f.said.find(key);
    if (it != f.said.end() && it->second == what) return false;
    // Bounded: past it a failure may be said once more.
    if (it == f.said.end() && f.said.size() >= 4096) f.said.clear();
    f.said[std::move(key)] = what;
    return true;
}

void written(const std::string& provider_id, const std::string& source) {
    Failures& f = failures();
    std::lock_guard lk(f.mu);
    if (f.said.empty()) return;
    f.said.erase(provider_id + '\0' + source);
}

std::vector<FolderKeeper::Lost> FolderKeeper::look(const std::vector<std::string>& provider_ids) {
    std::vector<Lost> out;
    auto root = config::get_config_dir();
    if (!root) return out;
    auto seen_now = [&](const fs::path& dir, const Made& made) {
        Seen now;
        now.again = made.again;
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            now.there = true;
            now.dev = static_cast<std::uint64_t>(st.st_dev);
            now.ino = static_cast<std::uint64_t>(st.st_ino);
        }
        return now;
    };
    for (const auto& id : provider_ids) {
        const fs::path dir = *root / "cache" / id;
        // Read before the folder is looked at: a making after this is seen next time.
        const Made made = made_of(dir);
        const Seen now = seen_now(dir, made);
        auto it = seen_.find(id);
        const bool first = it == seen_.end();
        if (first) it = seen_.emplace(id, Seen{}).first;
        Seen& was = it->second;
        bool lost;
        if (first)
            lost = !now.there && made.ever;  // made here before, and gone already
        else if (!now.there)
            lost = was.there || made.ever;  // gone, if only made since the last look
        else
            lost = (was.there && (now.dev != was.dev || now.ino != was.ino)) || now.again != was.again;
        if (!lost) {
            if (now.there || first) was = now;
            continue;
        }
        if (now.there) {
            // Made again already, by a conversion: its other transcripts are still owed.
            was = now;
            out.push_back({id, {}});
            continue;
        }
        Made ours;
        auto remade = prepare(id, &ours);
        if (!remade) {
            // Still owed: looked at again next time, said once meanwhile.
            if (!was.failing) out.push_back({id, std::move(remade).take_error()});
            was.failing = true;
            continue;
        }
        // A making after ours counts as a loss again.
        was = seen_now(dir, ours);
        out.push_back({id, {}});
    }
    return out;
}

}  // namespace korvel::providers::transcript_cache
