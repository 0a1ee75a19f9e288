/*
 * Finds the files with the wanted names below a directory and returns them with their texts,
 * leaving out what git's ignore rules and .ignore files exclude. scan_context_files resolves the
 * directory and runs one Walk over it, which takes directories from a queue, breadth first. Each
 * queued directory carries a chain of Layers, the ignore files that apply from the root down to
 * its parent; visiting it adds its own layer before its entries are judged. Limits on time,
 * entries and files end the walk early, and what was found by then is still returned.
 */
#include "context_files.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>

#include "logging.hpp"
#include "util/file_io.hpp"
#include "util/ignore_rules.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::context_files {
namespace {

constexpr const char* kTarget = "korvel_desktop::context_files";
// A home folder full of unreadable directories must not flood the log.
constexpr int kMaxReportedErrors = 20;

using ignore_rules::IgnoreFile;
using ignore_rules::Match;

// Compared with an ASCII case fold: the names have no letter whose Unicode
// lower case differs from its ASCII one.
bool same_name(std::string_view name, std::string_view want) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first, since std::equal reads as many characters of the second name
    // as the first one has.
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(), [&](char a, char b) { return fold(a) == fold(b); });
}

bool is_context_name(std::string_view name, const std::vector<std::string_view>& names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view want) { return same_name(name, want); });
}

// Null stands for unreadable and for empty alike, so callers need just one test and layer_for can
// leave out a layer that would hold no rules.
std::shared_ptr<const IgnoreFile> load_ignore(const std::string& path) {
    auto text = file_io::read_file(path, file_io::kSmallFileBytes);
    if (!text) return nullptr;
    auto f = std::make_shared<IgnoreFile>(IgnoreFile::parse(*text));
    return f->empty() ? nullptr : f;
}

// The ignore files of one directory, linked to those of its parent.
struct Layer {
    // Shared by the layers of all subdirectories, so a chain lives as long as some queued
    // directory still needs it.
    std::shared_ptr<const Layer> parent;
    std::string base;
    std::shared_ptr<const IgnoreFile> dot_ignore, gitignore, exclude;
    bool in_repo = false;
    // The nearest directory at or above this one that has a .git entry; patterns of the global
    // excludes file are matched relative to it.
    std::string repo_root;
};

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The base must be abs itself or a directory above it; this is not checked. "/a/b/c" gives "b/c"
// for base "/a" and "a/b/c" for base "/", where no further slash is to be skipped; abs equal to
// the base gives an empty path.
std::string_view relative_to(std::string_view abs, std::string_view base) {
    if (base == "/") return abs.substr(1);
    return abs.size() > base.size() ? abs.substr(base.size() + 1) : std::string_view();
}

struct DirFacts {
    bool has_git = false, git_is_dir = false, has_gitignore = false, has_dot_ignore = false;
};

std::shared_ptr<const Layer> layer_for(std::shared_ptr<const Layer> parent, const std::string& dir, const DirFacts& f) {
    auto l = std::make_shared<Layer>();
    l->parent = parent;
    l->base = dir;
    l->in_repo = parent && parent->in_repo;
    if (parent) l->repo_root = parent->repo_root;
    // A directory with .git starts a new repository even inside another one. Where .git is a file,
    // as in a linked worktree, there is no info/exclude below it to read.
    if (f.has_git) {
        l->in_repo = true;
        l->repo_root = dir;
        if (f.git_is_dir) l->exclude = load_ignore(dir + (dir == "/" ? "" : "/") + ".git/info/exclude");
    }
    if (f.has_gitignore) l->gitignore = load_ignore(join(dir, ".gitignore"));
    if (f.has_dot_ignore) l->dot_ignore = load_ignore(join(dir, ".ignore"));
    // A directory that adds nothing passes its parent's layer on, which keeps the chains short.
    // One with .git keeps its layer even without any rules, because in_repo and repo_root change
    // there.
    if (!f.has_git && !l->gitignore && !l->dot_ignore) return parent;
    return l;
}

// git's precedence: .ignore over .gitignore over info/exclude over the
// global file; within each, the deepest directory first.
bool is_ignored(const Layer* top, const IgnoreFile* global, std::string_view abs, bool is_dir) {
    // Goes through one kind of file from the deepest directory up and stops at the first that says
    // anything. A match that is not Ignore counts too: a rule in a subdirectory that lets a file
    // through beats the parent's rule that ignores it.
    auto walk = [&](auto member) -> Match {
        for (const Layer* l = top; l; l = l->parent.get())
            if (const IgnoreFile* f = (l->*member).get())
                if (Match m = f->match(relative_to(abs, l->base), is_dir); m != Match::None) return m;
        return Match::None;
    };
    Match m = walk(&Layer::dot_ignore);
    // Outside a repository git's own files have no say, only .ignore does. Each later source is
    // asked just when the ones before it had no match.
    if (m == Match::None && top && top->in_repo) {
        m = walk(&Layer::gitignore);
        if (m == Match::None) m = walk(&Layer::exclude);
        if (m == Match::None && global) m = global->match(relative_to(abs, top->repo_root), is_dir);
    }
    return m == Match::Ignore;
}

// Takes the value after the "=" of a git configuration line. In quotes, comment signs belong to
// the value: "~/my#file" gives ~/my#file. Without quotes the value ends at the comment: ~/ignore #
// mine gives ~/ignore.
std::string unquote(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        return std::string(v.substr(0, v.find('"')));
    }
    v = v.substr(0, v.find_first_of("#;"));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
}

// core.excludesFile of the user's git configuration, else git's default.
std::shared_ptr<const IgnoreFile> global_excludes() {
    Paths p = Paths::current();
    std::optional<std::string> configured;
    for (const auto& cfg : {p.config_home ? *p.config_home / "git/config" : fs::path(),
                            p.home ? *p.home / ".gitconfig" : fs::path()}) {
        // An empty path stands for a configuration or home directory that is not known.
        if (cfg.empty()) continue;
        auto text = file_io::read_file(cfg, file_io::kSmallFileBytes);
        if (!text) continue;
        bool in_core = false;
        std::string_view rest = *text;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (!line.empty() && line.front() == '[') {
                // "[Core]" gives "core". A section with a subsection, such as [core "x"], keeps
                // the quoted part in its name and so does not count as core.
                std::string section(line.substr(1, line.find(']') - 1));
                for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                in_core = section == "core";
                continue;
            }
            if (!in_core) continue;
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(line.substr(0, eq));
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The later file (~/.gitconfig) overrides the earlier, as in git.
            if (key == "excludesfile") configured = p.expand_tilde(unquote(line.substr(eq + 1)));
        }
    }
    // A key set to an empty value turns the global file off. Git's default location is used only
    // when neither file sets the key.
    if (configured) return configured->empty() ? nullptr : load_ignore(*configured);
    if (!p.config_home) return nullptr;
    return load_ignore((*p.config_home / "git/ignore").string());
}

bool exists_nofollow(const std::string& path, bool* is_dir = nullptr) {
    struct stat st;
    // lstat looks at the entry itself, so a .git that is a link exists but does not count as a
    // directory, the same answer visit() gets from the directory listing.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return true;
}

// The layers of the directories above the scanned one, root first.
std::shared_ptr<const Layer> ancestor_layers(const std::string& root) {
    if (root == "/") return nullptr;
    std::vector<std::string> dirs;
    // Needs an absolute path: the loop ends at "/", which is its own parent. For /a/b it collects
    // /a and then /; the loop below goes backwards, so that each layer finds its parent's already
    // made.
    for (fs::path p = fs::path(root).parent_path(); ; p = p.parent_path()) {
        dirs.push_back(p.string());
        if (p == p.parent_path()) break;
    }
    std::shared_ptr<const Layer> layer;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        DirFacts f;
        f.has_git = exists_nofollow(join(*it, ".git"), &f.git_is_dir);
        f.has_gitignore = exists_nofollow(join(*it, ".gitignore"));
        f.has_dot_ignore = exists_nofollow(join(*it, ".ignore"));
        layer = layer_for(layer, *it, f);
    }
    return layer;
}

class Walk {
public:
    Walk(const std::vector<std::string_view>& names, const ScanLimits& limits)
        : names_(names), limits_(limits), start_(std::chrono::steady_clock::now()) {}

    void run(const std::string& root) {
        global_ = global_excludes();
        // The relative path starts empty, so entries of the scanned directory get their bare
        // names. The ancestors' layers are needed because a scan may start deep inside a
        // repository whose rules lie further up.
        queue_.push_back({root, "", ancestor_layers(root), false});
        while (!queue_.empty() && !stopped()) {
            Dir d = std::move(queue_.front());
            queue_.pop_front();
            visit(d);
        }
        if (truncated_)
            logging::app_log(logging::Level::Warn, kTarget,
                             "Context file scan of " + to_valid_utf8(root) + " stopped at its bound after " +
                                 std::to_string(entries_) + " entries");
    }

    std::vector<ContextFile> take() { return std::move(found_); }

private:
    struct Dir {
        std::string abs, rel;
        std::shared_ptr<const Layer> layer;
        // Set for a directory named .git, so that "objects" is skipped there and not in a project
        // that has a folder of that name.
        bool is_dot_git;
    };
    struct Entry {
        std::string name;
        unsigned char type;
    };

    bool out_of_time() {
        // Once set, the flag stays, so after any limit was reached this answers true without
        // regard to the clock.
        if (std::chrono::steady_clock::now() - start_ >= limits_.max_duration) truncated_ = true;
        return truncated_;
    }
    // Between directories.
    bool stopped() {
        // The entry limit is looked at only here, so one large directory can take the count past
        // it. run() asks only while directories are queued: reaching that limit in the last one is
        // not logged as a cut.
        if (entries_ >= limits_.max_entries || found_.size() >= limits_.max_files) truncated_ = true;
        return out_of_time();
    }

    void report(const std::string& line) {
        if (reported_++ < kMaxReportedErrors) logging::app_log(logging::Level::Warn, kTarget, line);
    }

    void visit(const Dir& d) {
        DIR* dir = ::opendir(d.abs.c_str());
        if (!dir) {
            report("Error walking directory: " + to_valid_utf8(d.abs) + ": " + errno_text(errno));
            return;
        }
        std::vector<Entry> entries;
        DirFacts facts;
        int fd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            // Some file systems do not give the type in the listing. The link itself is examined,
            // not its target, so a linked directory is not taken for a real one and entered. If
            // this fails too, the entry is passed over below.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (name == ".git") {
                facts.has_git = true;
                facts.git_is_dir = type == DT_DIR;
            } else if (name == ".gitignore") {
                facts.has_gitignore = true;
            } else if (name == ".ignore") {
                facts.has_dot_ignore = true;
            }
            entries.push_back({std::string(name), type});
            // A directory is taken whole or not at all (its ignore files
            // may come last); only the clock stops it halfway.
            if ((++entries_ & 1023) == 0 && out_of_time()) break;
        }
        ::closedir(dir);
        if (truncated_) return;
        // Must come before the loop: a directory's own ignore files apply to the entries next to
        // them.
        auto layer = layer_for(d.layer, d.abs, facts);
        std::size_t done = 0;
        for (const Entry& e : entries) {
            // The clock is read at every 256th entry, which bounds the time spent on one very
            // large directory. Files read so far are kept.
            if ((++done & 255) == 0 && out_of_time()) return;
            std::string abs = join(d.abs, e.name);
            std::string rel = d.rel.empty() ? e.name : d.rel + "/" + e.name;
            if (e.type == DT_DIR) {
                // Packed history: millions of files and never a context file.
                if (d.is_dot_git && e.name == "objects") continue;
                // An ignored directory is not queued, so nothing below it is looked at, not even a
                // file that a rule further down would let through.
                if (is_ignored(layer.get(), global_.get(), abs, true)) continue;
                queue_.push_back({std::move(abs), std::move(rel), layer, e.name == ".git"});
            } else if ((e.type == DT_REG || e.type == DT_LNK) && is_context_name(e.name, names_) && is_valid_utf8(e.name)) {
                // Links are judged as files here. One that leads to a directory gets as far as
                // read(), which drops it without a report.
                if (is_ignored(layer.get(), global_.get(), abs, false)) continue;
                read(abs, rel, e.name);
                if (found_.size() >= limits_.max_files) {
                    truncated_ = true;
                    return;
                }
            }
        }
    }

    void read(const std::string& abs, const std::string& rel, const std::string& name) {
        struct stat st;
        // A link counts when it leads to a regular file.
        if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        std::string q = logging::quoted(to_valid_utf8(abs));
        auto fail = [&](const std::string& why) { report("Failed to read context file " + q + ": " + why); };
        auto text = file_io::read_file(abs, limits_.max_file_bytes);
        if (!text) return fail("Failed to read file " + q + ": " + text.error());
        if (!is_valid_utf8(*text)) return fail("Failed to read file " + q + ": stream did not contain valid UTF-8");
        // Asked again because the file may have changed since the first stat; one that has gone by
        // now is reported and left out.
        if (::stat(abs.c_str(), &st) != 0) return fail("Failed to get metadata for " + q + ": " + errno_text(errno));
        char resolved[PATH_MAX];
        if (!::realpath(abs.c_str(), resolved))
            return fail("Failed to canonicalize path " + q + ": " + errno_text(errno));
        // For a link, file_path names the target, which may lie outside the scanned directory,
        // while relative_path keeps the place where the link was found. The name goes in as it is,
        // which is why visit() demands valid UTF-8 of it.
        found_.push_back({name, to_valid_utf8(resolved), to_valid_utf8(rel), std::move(text).value(),
                          static_cast<std::uint64_t>(st.st_size)});
    }

    // Both are references: the caller's names and limits must live as long as the Walk.
    const std::vector<std::string_view>& names_;
    const ScanLimits& limits_;
    // Taken in the constructor, so reading the global excludes and the ancestors' ignore files
    // counts towards max_duration.
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<const IgnoreFile> global_;
    std::deque<Dir> queue_;
    std::vector<ContextFile> found_;
    // Counts every entry listed in the whole walk, not just the files that match.
    std::size_t entries_ = 0;
    int reported_ = 0;
    bool truncated_ = false;
};

}  // namespace

ojson to_json(const ContextFile& f) {
    ojson o = ojson::object();
    o["file_name"] = f.file_name;
    o["file_path"] = f.file_path;
    o["relative_path"] = f.relative_path;
    o["content"] = f.content;
    o["size"] = f.size;
    return o;
}

Result<std::vector<ContextFile>> scan_context_files(const std::string& directory,
                                                    const std::vector<std::string_view>& names, const ScanLimits& limits) {
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) return err(ErrorCode::NotFound, "Directory does not exist: " + directory);
    if (!S_ISDIR(st.st_mode)) return err(ErrorCode::InvalidInput, "Path is not a directory: " + directory);
    // The walk needs an absolute path without links or "..", since the ancestors are found by
    // cutting off the last name and ignore rules are matched on the text of the path.
    char resolved[PATH_MAX];
    if (!::realpath(directory.c_str(), resolved)) return err(ErrorCode::NotFound, "Directory does not exist: " + directory);
    Walk walk(names, limits);
    walk.run(resolved);
    auto found = walk.take();
    // The walk finds files level by level and in the order readdir gives, which is not fixed.
    // Sorting makes the answer the same each time for the same files; capitals come first, so
    // CLAUDE.md stands before claude.md.
    std::stable_sort(found.begin(), found.end(),
                     [](const ContextFile& a, const ContextFile& b) { return a.relative_path < b.relative_path; });
    return found;
}

}  // namespace korvel::context_files
