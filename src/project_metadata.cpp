/*
 * Works out a project's name, kind, GitHub remote, branch and commit from its directory.
 * extract_project_metadata() tries the manifests in a fixed order, falls back to the directory's
 * own name, and reads the origin URL from .git/config as text. Branch and commit come from libgit2
 * by way of Repo, whose open() lets repository_files_sane() look at the files first. Cargo,
 * pyproject and go.mod files are scanned line by line, not fully parsed. A missing manifest,
 * remote or repository just leaves a value out; only trouble with the directory itself is an
 * error.
 */
#include <nlohmann/json.hpp>

#include "project_metadata.hpp"
#include "util/file_io.hpp"

#include <git2.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "settings.hpp"
#include "json/json_util.hpp"
#include "util/libgit2.hpp"

namespace korvel::project_metadata {
namespace {

constexpr const char* kGithubHost = "github.com";
constexpr std::uintmax_t kMaxGitConfigBytes = 1024 * 1024;

// Length of the white-space character at the start of s (0 when none),
// covering the Unicode White_Space set.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = s[0];
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
    if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
    if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
        is("\xE3\x80\x80"))
        return 3;
    // U+2000 to U+200A differ only in their last byte, so one range test covers them.
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

// Tries tails of one to three bytes. The length must match exactly: for "x a" the tail " a" starts
// with a space of length 1, not 2, so the "a" is not taken for white space.
std::size_t space_at_back(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (space_at_front(tail) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The views point into text, which must outlive them. Empty lines inside are kept, but a final
// line end adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Follows symbolic links and accepts any file type; a path that cannot be examined counts as
// missing.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be read and one that is not valid UTF-8 look the same to callers: no text.
std::optional<std::string> read_utf8(const std::string& path) {
    auto text = file_io::read_file(path, file_io::kSmallFileBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(text).value();
}

// The value of a "key = value" line: between the first "=" and the next one.
std::string_view value_between_equals(std::string_view line) {
    // The caller must have made sure that there is a "="; name_value() does so before calling.
    std::size_t eq = line.find('=');
    std::string_view rest = line.substr(eq + 1);
    return rest.substr(0, rest.find('='));
}

// Expects a trimmed line. 'name = "demo"' gives demo; an empty name gives nullopt, so the callers
// go on to the next line.
std::optional<std::string> name_value(std::string_view line) {
    if (line.size() < 4 || !starts_with(line, "name") || line.find('=') == std::string_view::npos) return std::nullopt;
    std::string_view v = trim(value_between_equals(line));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> name_from_package_json(const std::string& text) {
    auto doc = parse_json_lenient(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("name");
    // A name that is not a string counts as none, so the next manifest gets its turn.
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Sections are not tracked, so this relies on the package's own name line coming before any other.
std::optional<std::string> name_from_cargo(const std::string& text) {
    for (auto line : split_lines(text))
        if (auto v = name_value(trim(line))) return v;
    return std::nullopt;
}

// Only lines inside the two listed tables count, so a name in another table further up is passed
// over.
std::optional<std::string> name_from_pyproject(const std::string& text) {
    bool inside = false;
    for (auto raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (line == "[project]" || line == "[tool.poetry]") {
            inside = true;
            continue;
        }
        // Any other header ends the table, its own subtables such as [project.urls] included.
        if (starts_with(line, "[")) {
            inside = false;
            continue;
        }
        if (inside)
            if (auto v = name_value(line)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> name_from_go_mod(const std::string& text) {
    for (auto raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.size() >= 7 && starts_with(line, "module ")) {
            std::string_view module = trim(line.substr(7));
            std::size_t slash = module.rfind('/');
            // The last path element is the name: "module example.com/team/tool" gives "tool", and
            // a path without a slash is taken whole.
            return std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
        }
    }
    return std::nullopt;
}


// Expects .git to be a directory. Where it is a link file, as in a linked worktree, the path below
// does not resolve and there is no URL.
std::optional<std::string> origin_url(const std::string& dir) {
    std::string path = dir + "/.git/config";
    struct stat st;
    // Type and size are checked before the file is opened, since opening a FIFO could block.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxGitConfigBytes)
        return std::nullopt;
    auto text = read_utf8(path);
    if (!text) return std::nullopt;
    bool in_origin = false;
    for (auto raw : split_lines(*text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (starts_with(line, "[remote \"origin\"]") || starts_with(line, "[remote 'origin']")) {
            in_origin = true;
        } else if (in_origin && starts_with(line, "[")) {
            in_origin = false;
        } else if (in_origin && starts_with(line, "url") && line.find('=') != std::string_view::npos) {
            // The whole rest of the line: URLs may carry "=" in their query.
            std::string_view v = trim(line.substr(line.find('=') + 1));
            if (!v.empty()) return strip_user_info(convert_ssh_to_https(std::string(v)));
        }
    }
    return std::nullopt;
}

// libgit2 reads the files that lead to HEAD whole, through plain opens: a
// FIFO among them blocks the reader (the recording thread) for good, and a
// huge or sparse one is taken into memory whole. So each must be absent or
// a regular file of sane size before libgit2 is let at the repository.
constexpr std::uintmax_t kMaxGitFileBytes = 1024 * 1024;          // HEAD, config, loose refs, links
constexpr std::uintmax_t kMaxPackedRefsBytes = 64ull * 1024 * 1024;  // one line per ref, many tags

bool absent_or_small(const std::string& path, std::uintmax_t max) {
    struct stat st;
    // Only a file known to be missing passes; any other failure, such as a denied permission,
    // counts as a refusal.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small regular file, without its line end.
std::optional<std::string> first_line(const std::string& path) {
    auto text = file_io::read_file(path, kMaxGitFileBytes);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    v = v.substr(0, v.find('\n'));
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    return std::string(v);
}

// An absolute path replaces the base; a relative one is appended as it stands, ".." included, for
// the system to resolve.
std::string joined_path(const std::string& base, const std::string& p) {
    return !p.empty() && p.front() == '/' ? p : base + "/" + p;
}

// Follows the same path as libgit2 will: from .git to the real git directory, on to the shared
// one, then through the fixed files and the chain of references from HEAD. Each file is checked
// before it is read here, and the first unsuitable one ends the search with false.
bool repository_files_sane(const std::string& dir) {
    std::string gitdir = dir + "/.git";
    struct stat st;
    if (::stat(gitdir.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        gitdir = dir;  // the directory may itself be the repository
    } else if (S_ISREG(st.st_mode)) {
        // A link file ("gitdir: <path>") of a worktree or submodule.
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxGitFileBytes) return false;
        auto link = first_line(gitdir);
        if (!link || link->rfind("gitdir:", 0) != 0) return false;
        // "gitdir:" is 7 characters long; trim then removes the space after it. A relative path
        // counts from the directory that holds the link file.
        gitdir = joined_path(dir, std::string(trim(std::string_view(*link).substr(7))));
        if (!is_dir(gitdir)) return false;
    } else if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    // A linked worktree has its own HEAD but shares references and config with the main
    // repository. Without a commondir file both are the same directory.
    std::string common = gitdir;
    if (!absent_or_small(gitdir + "/commondir", kMaxGitFileBytes)) return false;
    if (auto c = first_line(gitdir + "/commondir")) {
        common = joined_path(gitdir, std::string(trim(*c)));
        if (!is_dir(common)) return false;
    }
    for (const auto& [path, max] : std::initializer_list<std::pair<std::string, std::uintmax_t>>{
             {gitdir + "/HEAD", kMaxGitFileBytes},
             {gitdir + "/config", kMaxGitFileBytes},
             {gitdir + "/config.worktree", kMaxGitFileBytes},
             {common + "/config", kMaxGitFileBytes},
             {common + "/packed-refs", kMaxPackedRefsBytes}})
        if (!absent_or_small(path, max)) return false;
    // HEAD and the symbolic references it leads through, as far as libgit2 follows them.
    std::string ref = gitdir + "/HEAD";
    // The limit also ends a cycle of references. With "ref: refs/heads/main" in HEAD,
    // refs/heads/main is checked in both directories and read on the next turn; a file that holds
    // a commit hash has no "ref:" and ends the loop.
    for (int depth = 0; depth < 5; ++depth) {
        auto line = first_line(ref);
        if (!line || line->rfind("ref:", 0) != 0) break;
        std::string name(trim(std::string_view(*line).substr(4)));
        if (name.empty()) break;
        if (!absent_or_small(gitdir + "/" + name, kMaxGitFileBytes) || !absent_or_small(common + "/" + name, kMaxGitFileBytes))
            return false;
        // The worktree's own copy of a reference comes before the shared one.
        ref = exists(gitdir + "/" + name) ? gitdir + "/" + name : common + "/" + name;
    }
    return true;
}

// Owns both handles and frees the reference before its repository; libgit2 accepts null for
// either, so a failed open() needs no cleanup. Pass it by reference: a copy would free the same
// handles again. Call open() once per object, as a second call would lose the first handles.
struct Repo {
    git_repository* repo = nullptr;
    git_reference* head = nullptr;
    ~Repo() {
        git_reference_free(head);
        git_repository_free(repo);
    }
    bool open(const std::string& dir) {
        if (!repository_files_sane(dir)) return false;
        ensure_libgit2();
        // NO_SEARCH keeps libgit2 from climbing to parent directories, whose files were not
        // checked above. A subdirectory of a repository therefore gives no git data.
        if (git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
        // Also fails in a repository without commits, where HEAD names a branch that does not
        // exist yet; callers then get neither branch nor commit.
        return git_repository_head(&head, repo) == 0;
    }
};

}  // namespace

std::string convert_ssh_to_https(const std::string& url) {
    const std::string host = kGithubHost;
    for (const std::string& prefix : {"git@" + host + ":", "ssh://git@" + host + "/"})
        if (starts_with(url, prefix)) return "https://" + host + "/" + url.substr(prefix.size());
    return url;
}

std::string strip_user_info(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::size_t start = scheme + 3;
    // The authority ends at the first of these characters, so an "@" in the path or query is left
    // alone.
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return url;
    return url.substr(0, start) + url.substr(start + at + 1);
}

Result<ProjectMetadata> extract_project_metadata(const std::string& directory) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) return err("Directory does not exist: " + directory);
    if (!S_ISDIR(st.st_mode)) return err("Path is not a directory: " + directory);
    char resolved[PATH_MAX];
    if (!::realpath(directory.c_str(), resolved))
        return err("Failed to resolve path '" + directory + "': " + errno_text(errno));

    struct Manifest {
        const char* file;
        const char* kind;
        std::optional<std::string> (*name)(const std::string&);
    };
    // The order decides between several manifests: if package.json and Cargo.toml both give a
    // name, the project is "nodejs".
    static const Manifest manifests[] = {
        {"package.json", "nodejs", name_from_package_json},
        {"Cargo.toml", "rust", name_from_cargo},
        {"pyproject.toml", "python", name_from_pyproject},
        {"go.mod", "go", name_from_go_mod},
    };
    ProjectMetadata out;
    // Keeps the path as the caller wrote it, not the resolved one.
    out.cwd = directory;
    for (const auto& m : manifests) {
        std::string path = directory + "/" + m.file;
        if (!exists(path)) continue;
        auto text = read_utf8(path);
        if (!text) continue;
        // Name and kind are set together, so a manifest without a usable name leaves both to the
        // next one.
        if (auto name = m.name(*text)) {
            out.name = std::move(*name);
            out.project_type = m.kind;
            break;
        }
    }
    // Still empty exactly when no manifest supplied a name.
    if (out.project_type.empty()) {
        auto name = last_component(directory);
        if (!name) return err("Invalid directory name");
        out.name = std::move(*name);
        out.project_type = "generic";
    }
    out.github_repo = origin_url(directory);
    return out;
}

namespace {

// The shorthand of "refs/heads/main" is "main"; with a detached HEAD it is "HEAD".
std::optional<std::string> branch_of(const Repo& r) {
    const char* name = git_reference_shorthand(r.head);
    if (!name || !is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> commit_of(const Repo& r) {
    const git_oid* oid = git_reference_target(r.head);
    // Only a direct reference has a target id; a symbolic one would give null here.
    if (!oid) return std::nullopt;
    // One byte more than the hex digits, for the terminator that git_oid_tostr writes.
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, oid);
    return std::string(buf);
}

}  // namespace

std::optional<std::string> extract_git_branch(const std::string& directory) {
    Repo r;
    if (!r.open(directory)) return std::nullopt;
    return branch_of(r);
}

std::optional<std::string> extract_git_commit_hash(const std::string& directory) {
    Repo r;
    if (!r.open(directory)) return std::nullopt;
    return commit_of(r);
}

// Opens the repository once, so branch and commit come from the same HEAD. Two separate calls
// could fall on either side of a checkout and give a pair that never belonged together.
GitHead extract_git_head(const std::string& directory) {
    Repo r;
    if (!r.open(directory)) return {};
    return {branch_of(r), commit_of(r)};
}

}  // namespace korvel::project_metadata
