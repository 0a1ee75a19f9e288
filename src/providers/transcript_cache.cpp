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

Result<fs::path> prepare_directory(const std::string& provider_id) {
    if (!is_plain_component(provider_id)) return err(ErrorCode::InvalidInput, "Invalid provider id: " + provider_id);
    auto root = config::get_config_dir();
    if (!root) return std::move(root).take_error();
    KORVEL_TRY(config::ensure_config_dir());
    fs::path dir = *root / "cache" / provider_id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ErrorCode::Io, ec.message());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(ErrorCode::Io, "Not a directory");
    return dir;
}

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
    auto seen_now = [&](const std::string& id) {
        Seen now;
        struct stat st;
        const fs::path dir = *root / "cache" / id;
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            now.there = true;
            now.dev = static_cast<std::uint64_t>(st.st_dev);
            now.ino = static_cast<std::uint64_t>(st.st_ino);
        }
        return now;
    };
    for (const auto& id : provider_ids) {
        const Seen now = seen_now(id);
        auto it = seen_.find(id);
        if (it == seen_.end()) {
            seen_.emplace(id, now);
            continue;
        }
        Seen& was = it->second;
        const bool lost = was.there && (!now.there || now.dev != was.dev || now.ino != was.ino);
        if (!lost) {
            if (now.there) was = now;
            continue;
        }
        auto made = prepare_directory(id);
        if (!made) {
            // Still owed: looked at again next time, said once meanwhile.
            if (!was.failing) out.push_back({id, std::move(made).take_error()});
            was.failing = true;
            continue;
        }
        was = seen_now(id);
        out.push_back({id, {}});
    }
    return out;
}

}  // namespace korvel::providers::transcript_cache
