// The inotify service: kernel notifications, with the folders no watch is
// left for (or that gave theirs back) looked at by the service's pass.

#include "util/fs_notify.hpp"

#include "util/fs_notify_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace korvel::fs_notify {

using namespace internal;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF;
// On the directories above a root: only what renames, replaces or creates
// their entries. Added to whatever mask the directory has already.
constexpr std::uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

// A directory's own status, as a polled one is checked by.
struct DirStamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime = 0, ctime = 0;
    bool operator==(const DirStamp&) const = default;
};

std::optional<DirStamp> dir_stamp(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), ns_of(st.st_mtim),
                    ns_of(st.st_ctim)};
}

std::optional<std::size_t> watch_cap(const InotifyOptions& o) {
    if (o.max_watches) return o.max_watches;
    const char* v = std::getenv("KORVEL_TEST_WATCH_CAP");
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end != '\0') return std::nullopt;
    return static_cast<std::size_t>(n);
}

// The hints of look_hint(), handed from the reader's thread to the
// service's: the folders named, once each, and an eventfd that wakes it.
struct HintBox {
    static constexpr std::size_t kMostFolders = std::size_t{1} << 16;
    explicit HintBox(int fd) : wake_fd(fd) {}
    ~HintBox() { ::close(wake_fd); }
    HintBox(const HintBox&) = delete;
    HintBox& operator=(const HintBox&) = delete;
    void add(const fs::path& dir) {
        {
            std::lock_guard lk(mu);
            if (folders.size() >= kMostFolders) return;
            folders.insert(dir);
        }
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    std::set<fs::path> take() {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
        std::lock_guard lk(mu);
        return std::exchange(folders, {});
    }
    std::mutex mu;
    std::set<fs::path> folders;
    const int wake_fd;
};

class InotifyService final : public NotifyService {
public:
    InotifyService(Handler handler, int fd, int stop_fd, std::shared_ptr<HintBox> hints, InotifyOptions options)
        : handler_(std::move(handler)), fd_(fd), stop_fd_(stop_fd), hints_(std::move(hints)), cap_(watch_cap(options)),
          release_quiet_(options.release_quiet), may_release_(std::move(options.may_release)),
          on_look_(std::move(options.on_look)) {
        thread_ = std::thread([this] { run(); });
    }
    ~InotifyService() override {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(stop_fd_);
        // handler_ (and with it the channel's sending end) goes with us.
    }

    Status watch(const fs::path& path, Recursion mode) override {
        std::lock_guard lk(mu_);
        bool recursive = mode == Recursion::Recursive;
        int wd = add_watch_locked(path, kMask);
        if (wd < 0) {
            // Out of watches: a directory is polled instead.
            if (errno != ENOSPC || !dir_stamp(path)) return err(errno_text(errno));
            roots_[path] = Root{recursive, root_id(path).value_or(RootId{}), false};
            poll_locked(path, recursive);
            if (recursive) add_tree_locked(path, nullptr);
            count_lost_locked();
            sync_ancestors_locked();
            return {};
        }
        auto id = root_id(path);
        roots_[path] = Root{recursive, id.value_or(RootId{}), false};
        watched_locked(wd, path, recursive);
        if (recursive && id && id->is_dir) add_tree_locked(path, nullptr);
        count_lost_locked();
        sync_ancestors_locked();
        return {};
    }

    Status watch_awaited(const fs::path& dir, Recursion mode) override {
        if (root_id(dir)) return watch(dir, mode);
        std::lock_guard lk(mu_);
        // Lost from the start: the directories above it that exist are
        // watched, and the root is followed as soon as it is a directory.
        roots_[dir] = Root{mode == Recursion::Recursive, RootId{true, 0, 0}, true};
        count_lost_locked();
        sync_ancestors_locked();
        return {};
    }

    Status unwatch(const fs::path& path) override {
        std::lock_guard lk(mu_);
        auto r = roots_.find(path);
        if (r == roots_.end()) return err("Path is not watched: " + path.string());
        bool recursive = r->second.recursive;
        roots_.erase(r);
        drop_watches_locked(path, recursive);
        count_lost_locked();
        sync_ancestors_locked();
        return {};
    }

    bool following() const override { return lost_.load() == 0; }

    std::optional<fs::path> waiting_for() const override {
        std::lock_guard lk(mu_);
        return first_missing(roots_);
    }

    std::optional<std::string> polling() const override {
        std::lock_guard lk(mu_);
        const std::size_t n = polled_.size();
        if (n == 0) return std::nullopt;
        return std::string(fd_ < 0 ? "no inotify instance to be had (fs.inotify.max_user_instances)"
                                   : "inotify watch limit reached (fs.inotify.max_user_watches)") +
               ": " + std::to_string(n) +
               (n == 1 ? " folder is" : " folders are") + " polled every second instead";
    }

    std::size_t watch_count() const override {
        std::lock_guard lk(mu_);
        return watches_locked();
    }

    std::optional<std::string> not_followed() const override {
        std::lock_guard lk(mu_);
        for (const auto& [link, why] : skipped_links_) {
            struct stat st;
            // Gone, or no longer a link, it is no folder left out.
            if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            return link.string() + " (" + why + ")";
        }
        return std::nullopt;
    }

    LookHint look_hint() override {
        return [box = std::weak_ptr<HintBox>(hints_)](const fs::path& dir) {
            if (auto b = box.lock()) b->add(dir);
        };
    }

private:
    // Watched folders by path. Kept per folder for as long as a folder is
    // watched, so each path is held once (here, as a plain string) and a
    // watch refers to it.
    using ByPath = std::map<std::string, int>;
    struct WatchInfo {
        ByPath::iterator at;  // its path in by_path_
        bool recursive;
        std::chrono::steady_clock::time_point last;  // its latest event, or when it was watched
        const std::string& path() const { return at->first; }
        // Its modification time when the sweep found folders only in it; -1: not so.
        std::int64_t folders_only_at = -1;
    };
    // A directory without a watch for want of one: listed by the pass, less
    // often while it stays the same.
    struct Polled {
        bool recursive;
        std::optional<DirStamp> stamp;
        Listing entries;
        std::uint64_t due = 0;    // the pass that lists it next
        std::uint64_t every = 1;  // passes between its listings
        std::chrono::steady_clock::time_point changed = std::chrono::steady_clock::now();
    };
    // The longest a polled folder waits between listings, in passes.
    static constexpr std::uint64_t kLongestBackOff = 8;

    std::size_t watches_locked() const { return wds_.size() + ancestor_wds_.size(); }

    // Records watch `wd` of `dir`. A watch the path had before (of the
    // folder it led to then) goes: no watch refers to a path that is not
    // in by_path_.
    void watched_locked(int wd, const fs::path& dir, bool recursive) {
        auto [at, added] = by_path_.try_emplace(dir.native(), wd);
        if (!added && at->second != wd) {
            if (auto old = wds_.find(at->second); old != wds_.end() && old->second.at == at) {
                if (!ancestor_wds_.count(old->first)) ::inotify_rm_watch(fd_, old->first);
                wds_.erase(old);
            }
            at->second = wd;
        }
        wds_[wd] = WatchInfo{at, recursive, std::chrono::steady_clock::now()};
    }

    // inotify_add_watch within the cap: -1 with ENOSPC past it.
    int add_watch_locked(const fs::path& p, std::uint32_t mask) {
        // Without an instance every folder is polled, as past the budget.
        if (fd_ < 0 || (cap_ && watches_locked() >= *cap_)) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd_, p.c_str(), mask);
    }

    void poll_locked(const fs::path& dir, bool recursive) {
        Polled p{recursive, dir_stamp(dir), list_folder(dir)};
        p.due = passes_ + 1;
        polled_[dir] = std::move(p);
        limit_reached_ = true;
    }

    bool may_release(const fs::path& dir) const { return !may_release_ || may_release_(dir); }

    void looked_at(const fs::path& p) const {
        if (on_look_) on_look_(p);
    }

    // Gives back the watches of directories below recursive roots that saw
    // no change for release_quiet_, and stops polling those polled for want
    // of a watch that stayed the same as long.
    void release_quiet_locked(std::chrono::steady_clock::time_point now) {
        if (release_quiet_.count() <= 0) return;
        for (auto it = wds_.begin(); it != wds_.end();) {
            const WatchInfo& w = it->second;
            if (!w.recursive || now - w.last < release_quiet_ || ancestor_wds_.count(it->first) ||
                roots_.count(w.path()) || !may_release(w.path())) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(fd_, it->first);
            by_path_.erase(w.at);
            it = wds_.erase(it);
        }
        for (auto it = polled_.begin(); it != polled_.end();) {
            const auto& [dir, p] = *it;
            if (!p.recursive || now - p.changed < release_quiet_ || roots_.count(dir) || !may_release(dir)) {
                ++it;
                continue;
            }
            it = polled_.erase(it);
        }
    }

    // Whether a directory found under a recursive root is quiet already:
    // nothing made, renamed or removed in it for release_quiet_.
    bool found_quiet(const fs::path& dir) const {
        if (release_quiet_.count() <= 0 || !may_release(dir)) return false;
        auto st = dir_stamp(dir);
        if (!st) return false;
        const std::int64_t since = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(release_quiet_).count();
        // Its modification time moves with every entry made, renamed or
        // removed in it (its change time also with a touch of its own).
        return st->mtime < since;
    }

    // Whether `dir` is a quiet folder: one below a recursive watch (or
    // poll), that may give its watch back and has none, nor a poll. Nothing
    // is kept for such a folder, so that the quiet ones, which grow with the
    // tree, cost nothing: what it is comes from the folders above it. A
    // folder reached through a link counts only where the link is followed.
    bool is_quiet_locked(const fs::path& dir) const {
        if (release_quiet_.count() <= 0) return false;
        for (fs::path p = dir;; p = p.parent_path()) {
            if (auto w = by_path_.find(p); w != by_path_.end()) {
                auto info = wds_.find(w->second);
                return p != dir && info != wds_.end() && info->second.recursive;
            }
            if (auto q = polled_.find(p); q != polled_.end()) return p != dir && q->second.recursive;
            if (!p.has_relative_path() || roots_.count(p) || !may_release(p)) return false;
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) return false;
            if (S_ISLNK(st.st_mode) ? !linked_dirs_.count(p) : !S_ISDIR(st.st_mode)) return false;
        }
    }

    // A hint says something was made in `dir`: a quiet folder there is
    // watched again, and what it holds reported as created.
    void wake_locked(const fs::path& dir, std::vector<Notification>& out) {
        if (auto it = polled_.find(dir); it != polled_.end()) {
            it->second.due = passes_ + 1;  // polled: listed at the next pass
            return;
        }
        if (!is_quiet_locked(dir)) return;
        add_one_locked(dir, true);
        add_tree_locked(dir, &out);
    }

    // One pass over the polled directories that are due: what changed is
    // reported, and a watch taken again where one is free. Quiet ones are
    // not looked at.
    void poll_pass_locked(std::vector<Notification>& out) {
        bool budget = true;
        std::vector<fs::path> dirs;
        for (const auto& [path, p] : polled_)
            if (p.due <= passes_) dirs.push_back(path);
        for (const auto& dir : dirs) {
            auto it = polled_.find(dir);
            if (it == polled_.end()) continue;
            looked_at(dir);
            auto stamp = dir_stamp(dir);
            if (!stamp || (it->second.stamp && stamp->ino != it->second.stamp->ino)) {
                // Gone: what watches it above reports that.
                polled_.erase(it);
                continue;
            }
            if (budget) {
                int wd = add_watch_locked(dir, mask_for(dir));
                if (wd >= 0) {
                    watched_locked(wd, dir, it->second.recursive);
                } else {
                    budget = false;
                }
            }
            Polled& p = it->second;
            Listing now = list_folder(dir);
            const std::size_t reported = out.size();
            compare(
                p.entries, now,
                [&](const std::string& name, const Stamp& e, const Stamp* replaced) {
                    // A directory replaced is a new one to follow.
                    if (replaced) polled_.erase(dir / name);
                    out.push_back(make_change(ChangeKind::Create, ModifyKind::Any, dir / name, e.is_dir));
                    // Followed as a directory made under a watch is.
                    if (e.is_dir && p.recursive && !by_path_.count(dir / name) && !polled_.count(dir / name)) {
                        add_one_locked(dir / name);
                        add_tree_locked(dir / name, &out);
                    }
                },
                [&](const std::string& name, const Stamp& before, const Stamp& e) {
                    if (modified(before, e))
                        out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, dir / name, false));
                },
                [&](const std::string& name, const Stamp& e) {
                    out.push_back(make_change(ChangeKind::Remove, ModifyKind::Any, dir / name, e.is_dir));
                });
            if (by_path_.count(dir)) {
                polled_.erase(it);
            } else {
                // Unchanged: looked at less often, up to kLongestBackOff.
                if (out.size() != reported || stamp != p.stamp) {
                    p.every = 1;
                    p.changed = std::chrono::steady_clock::now();
                } else {
                    p.every = std::min(p.every * 2, kLongestBackOff);
                }
                p.due = passes_ + p.every;
                p.entries = std::move(now);
                p.stamp = stamp;
            }
        }
    }
    struct Root {
        bool recursive;
        RootId id;  // as last followed; only a path of the same kind counts as back
        bool missing;
    };

    // How often a missing root is looked for, and a followed one checked.
    static constexpr auto kRecheck = std::chrono::milliseconds(1000);

    bool covered_by_other_root(const fs::path& p) const {
        for (const auto& [root, r] : roots_)
            if (!r.missing && (root == p || (r.recursive && is_below(root, p)))) return true;
        return false;
    }

    bool any_missing_locked() const {
        return std::any_of(roots_.begin(), roots_.end(), [](const auto& r) { return r.second.missing; });
    }

    void count_lost_locked() { lost_ = count_missing(roots_); }

    // A watch follows the directory, not its path: when a directory above a
    // root is renamed or replaced, nothing is reported, the watches stay on
    // the old tree, and the path leads somewhere else. Such a root is taken
    // as lost, and followed again at what its path now leads to.
    void check_roots_locked(std::vector<Notification>& out) {
        std::vector<fs::path> moved;
        for (const auto& [path, r] : roots_) {
            if (r.missing) continue;
            looked_at(path);
            if (root_id(path) != r.id) moved.push_back(path);
        }
        for (const auto& p : moved) root_lost_locked(p, out);
    }

    // Watches the directories above every root, so that a rename or
    // replacement of one is seen at once rather than at the next check. A
    // directory here that is no longer what its path leads to is watched
    // again at its path.
    void sync_ancestors_locked() {
        std::set<fs::path> wanted;
        for (const auto& [root, r] : roots_)
            for (fs::path p = root; p.has_relative_path() && !p.parent_path().empty();) {
                p = p.parent_path();
                wanted.insert(p);
            }
        for (auto it = ancestors_.begin(); it != ancestors_.end();) {
            if (wanted.count(it->first) && root_id(it->first) == it->second.id) {
                ++it;
                continue;
            }
            if (!wds_.count(it->second.wd)) ::inotify_rm_watch(fd_, it->second.wd);
            ancestor_wds_.erase(it->second.wd);
            it = ancestors_.erase(it);
        }
        // Those are a nicety (roots are checked every second anyway): while
        // folders wait for a watch, they come first.
        const bool short_of_watches =
            !polled_.empty();
        for (const auto& p : wanted) {
            if (short_of_watches) break;
            if (ancestors_.count(p) || by_path_.count(p)) continue;
            auto id = root_id(p);
            if (!id || !id->is_dir) continue;
            int wd = add_watch_locked(p, kAncestorMask);
            // One that is also watched as part of a tree reports through that watch.
            if (wd < 0 || wds_.count(wd)) continue;
            ancestors_[p] = Ancestor{wd, *id};
            ancestor_wds_[wd] = p;
        }
    }

    // Whether `p` is a root or lies on the way to one.
    bool leads_to_root_locked(const fs::path& p) const {
        for (const auto& [root, r] : roots_)
            if (root == p || is_below(p, root)) return true;
        return false;
    }

    // Removes the watches and polled folders whose path `drop` picks.
    template <typename Drop>
    void forget_locked(const Drop& drop) {
        for (auto it = by_path_.begin(); it != by_path_.end();) {
            if (drop(it->first)) {
                if (!ancestor_wds_.count(it->second)) ::inotify_rm_watch(fd_, it->second);
                wds_.erase(it->second);
                it = by_path_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = polled_.begin(); it != polled_.end();)
            it = drop(it->first) ? polled_.erase(it) : std::next(it);
        std::erase_if(linked_dirs_, [&](const auto& l) { return drop(l.first); });
        std::erase_if(skipped_links_, [&](const auto& l) { return drop(l.first); });
        std::erase_if(looked_files_, [&](const auto& f) { return drop(f.first); });
    }

    // Removes the watches of `path` (and, recursive, below it) that no other
    // watched root still needs.
    void drop_watches_locked(const fs::path& path, bool recursive) {
        forget_locked([&](const fs::path& p) {
            return (p == path || (recursive && is_below(path, p))) && !covered_by_other_root(p);
        });
    }

    // A directory renamed within a tree, or out of it: its watches (and those
    // below it) go. Roots inside it are left to their own watches, which tell
    // of the move themselves.
    void forget_moved_locked(const fs::path& path) {
        auto own_root = [&](const fs::path& p) {
            for (const auto& [root, r] : roots_)
                if (root == p || ((root == path || is_below(path, root)) && r.recursive && is_below(root, p)))
                    return true;
            return false;
        };
        forget_locked([&](const fs::path& p) { return (p == path || is_below(path, p)) && !own_root(p); });
    }

    // Adds watches on every directory below `dir`. With `found`, also lists
    // every entry seen so that the caller can report it as created.
    // A link to a folder is followed (see follow_link_locked), a linked or
    // hard-linked file looked at by the pass (see note_file_locked).
    void add_tree_locked(const fs::path& dir, std::vector<Notification>* found) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        std::vector<fs::path> links;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const bool is_link = it->is_symlink(e2);
            bool is_dir = it->is_directory(e2) && !is_link;
            if (found) found->push_back(make_change(ChangeKind::Create, ModifyKind::Any, it->path(), is_dir));
            if (is_dir) add_one_locked(it->path());
            else if (is_link) links.push_back(it->path());
            else note_file_locked(it->path());
        }
        for (const auto& link : links) note_entry_locked(link, found);
    }

    // An entry that is not a real folder, found in a tree or made in it.
    void note_entry_locked(const fs::path& p, std::vector<Notification>* found) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        if (!S_ISLNK(st.st_mode)) {
            note_file_locked(p);
            return;
        }
        if (::stat(p.c_str(), &st) != 0) {
            link_skipped_locked(p, "it leads nowhere");
            return;
        }
        if (S_ISDIR(st.st_mode))
            follow_link_locked(p, found);
        else
            note_file_locked(p);
    }

    // A write through a file's other name (a hard link elsewhere, or the
    // target of a link) is seen by no watch of this tree: such files are
    // looked at by every pass instead. They cost as many looks as there
    // are such files, not more with the tree.
    void note_file_locked(const fs::path& p) {
        if (looked_files_.count(p)) return;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        const bool linked = S_ISLNK(st.st_mode);
        if (!linked && (!S_ISREG(st.st_mode) || st.st_nlink < 2)) return;
        if (looked_files_.size() >= kMostLookedFiles) return;
        if (auto e = stamp_of(p); e && !e->is_dir) looked_files_[p] = *e;
    }

    // What links to a folder lead to is watched at the link's path, unless
    // it leads into the program's own folder, back up the tree (a loop), or
    // into a tree watched already (there its files have their own names).
    void follow_link_locked(const fs::path& link, std::vector<Notification>* found) {
        // Followed already (watched, polled or quiet).
        if (by_path_.count(link) || polled_.count(link) || linked_dirs_.count(link)) return;
        fs::path target;
        if (auto why = folder_link_refused(link, &target)) {
            link_skipped_locked(link, *why);
            return;
        }
        for (const auto& [root, r] : roots_) {
            std::error_code e2;
            const fs::path real = fs::canonical(root, e2);
            if (!e2 && r.recursive && (target == real || is_below(real, target))) return;
        }
        for (const auto& [dir, real] : linked_dirs_)
            if (dir != link && real == target) {
                link_skipped_locked(link, "its folder is followed through another link");
                return;
            }
        linked_dirs_[link] = target;
        add_one_locked(link, true);
        add_tree_locked(link, found);
    }

    void link_skipped_locked(const fs::path& link, const std::string& why) {
        if (skipped_links_.size() >= kMostLookedFiles || !skipped_links_.emplace(link, why).second) return;
        skipped_out_.push_back(ServiceError{std::string(kLinkSkippedPrefix) + why + "\")", {link}});
    }

    // Every pass: the files no watch can see, by the rule for "modified".
    void look_at_files_locked(std::vector<Notification>& out) {
        for (auto it = looked_files_.begin(); it != looked_files_.end();) {
            looked_at(it->first);
            auto now = stamp_of(it->first);
            if (!now) {
                it = looked_files_.erase(it);  // gone: its folder's watch says so
                continue;
            }
            if (modified(it->second, *now))
                out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, it->first, false));
            it->second = *now;
            ++it;
        }
    }

    // A file given a second name after it was noted (a hard link made
    // elsewhere) tells no watch of this tree: the kernel says nothing to
    // its folder of the link, and a write through that name only to the
    // other folder. The files of the watched folders are swept slowly
    // instead, at most kSweepBudget entries a pass and a round at most
    // every kSweepEvery: one found with another name is looked at by every
    // pass from then on, and reported as changed for what was written
    // through that name before. Folders that gave their watch back, and
    // polled ones (their listing shows any write), are not swept; nor one
    // found holding folders only, until something is made in it.
    void sweep_locked(std::chrono::steady_clock::time_point now, std::vector<Notification>& out) {
        if (!sweep_at_) {
            if (now - sweep_began_ < kSweepEvery || by_path_.empty()) return;
            sweep_began_ = now;
            sweep_at_ = by_path_.begin()->first;
            sweep_from_ = 0;
        }
        std::size_t budget = kSweepBudget;
        while (budget > 0 && sweep_at_) {
            auto it = by_path_.lower_bound(*sweep_at_);
            if (it == by_path_.end()) {
                sweep_at_.reset();
                break;
            }
            if (it->first != *sweep_at_) sweep_from_ = 0;  // gone meanwhile: on with the next
            auto w = wds_.find(it->second);
            if (w != wds_.end() && !sweep_folder_locked(w->second, budget, out)) {
                sweep_at_ = it->first;
                break;
            }
            auto next = std::next(it);
            if (next == by_path_.end()) sweep_at_.reset();
            else sweep_at_ = next->first;
            sweep_from_ = 0;
        }
    }

    // Sweeps one folder, from where the last pass left it; false when the
    // budget ran out first (sweep_from_ then says where to go on).
    bool sweep_folder_locked(WatchInfo& w, std::size_t& budget, std::vector<Notification>& out) {
        --budget;  // its own look
        const fs::path dir(w.path());
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (linked_dirs_.count(dir) ? 0 : O_NOFOLLOW);
        const int fd = ::open(dir.c_str(), flags);
        if (fd < 0) return true;
        struct stat ds;
        if (::fstat(fd, &ds) != 0) {
            ::close(fd);
            return true;
        }
        if (sweep_from_ == 0) {
            // Nothing made, renamed or removed in it since it held folders only.
            if (w.folders_only_at == ns_of(ds.st_mtim)) {
                ::close(fd);
                return true;
            }
            sweep_mtime_ = ns_of(ds.st_mtim);
            sweep_files_ = false;
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return true;
        }
        looked_at(dir);
        if (sweep_from_ != 0) ::seekdir(d, sweep_from_);
        for (;;) {
            if (budget == 0) {
                sweep_from_ = ::telldir(d);
                ::closedir(d);
                return false;
            }
            const dirent* e = ::readdir(d);
            if (!e) break;
            --budget;
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            sweep_files_ = true;
            if (st.st_nlink < 2) continue;
            fs::path p = dir / e->d_name;
            if (looked_files_.count(p)) continue;
            note_file_locked(p);
            if (looked_files_.count(p)) out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, std::move(p), false));
        }
        ::closedir(d);
        // Its time moves in coarse steps: one changed within the last
        // second may change again without showing it.
        const bool settled = sweep_mtime_ < now_ns() - 1'000'000'000LL;
        w.folders_only_at = !sweep_files_ && settled ? sweep_mtime_ : -1;
        return true;
    }

    std::uint32_t mask_for(const fs::path& dir) const {
        // A folder reached through a link is watched at what it leads to;
        // any other below a root is never followed out through a link put
        // in its place.
        return linked_dirs_.count(dir) ? kMask : kMask | IN_DONT_FOLLOW;
    }

    // `woken`: watched even when found quiet (a hint named it).
    void add_one_locked(const fs::path& dir, bool woken = false) {
        if (by_path_.count(dir) || polled_.count(dir)) return;
        // Quiet (found so again, as a parent's listing or an overflow finds
        // it): nothing is kept for it. One deleted and made again at its
        // path is a new folder, changed lately.
        if (!woken && found_quiet(dir)) return;
        int wd = add_watch_locked(dir, mask_for(dir));
        if (wd < 0) {
            if (errno == ENOSPC) poll_locked(dir, true);
            return;
        }
        watched_locked(wd, dir, true);
    }

    // A watched root went away (or, after an overflow, may have): its watches
    // go, and it is looked for until it is back.
    void root_lost_locked(const fs::path& path, std::vector<Notification>& out) {
        auto r = roots_.find(path);
        if (r == roots_.end() || r->second.missing) return;
        r->second.missing = true;
        count_lost_locked();
        drop_watches_locked(path, r->second.recursive);
        out.push_back(root_change(ChangeKind::Remove, path, r->second.id.is_dir));
        recover_locked(out);  // already replaced, as by rm -rf; mkdir
    }

    // Follows again every missing root that is back as what it was, and
    // reports what it holds now as created.
    void recover_locked(std::vector<Notification>& out) {
        for (auto& [path, r] : roots_) {
            if (!r.missing) continue;
            auto id = root_id(path);
            if (!id || id->is_dir != r.id.is_dir) continue;
            int wd = add_watch_locked(path, kMask);
            if (wd < 0 && (errno != ENOSPC || !id->is_dir)) continue;
            r.missing = false;
            count_lost_locked();
            r.id = *id;
            if (wd >= 0) {
                watched_locked(wd, path, r.recursive);
            } else {
                poll_locked(path, r.recursive);  // what it holds is reported below
            }
            out.push_back(root_change(ChangeKind::Create, path, r.id.is_dir));
            if (!r.id.is_dir) continue;
            if (r.recursive) {
                add_tree_locked(path, &out);
            } else {
                std::error_code ec;
                fs::directory_iterator it(path, ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    std::error_code e2;
                    bool is_dir = it->is_directory(e2) && !it->is_symlink(e2);
                    out.push_back(make_change(ChangeKind::Create, ModifyKind::Any, it->path(), is_dir));
                }
            }
        }
    }

    bool wait(int ms, bool& readable, bool& hinted) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {hints_->wake_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 3, ms);
            if (n < 0 && errno == EINTR) continue;
            if (fds[1].revents) return false;
            readable = n > 0 && (fds[0].revents & POLLIN);
            hinted = n > 0 && (fds[2].revents & POLLIN);
            return true;
        }
    }

    void run() {
        alignas(inotify_event) char buf[65536];
        std::int64_t last_drained = now_ns();
        auto next_check = std::chrono::steady_clock::now() + kRecheck;
        for (;;) {
            bool readable = false;
            // Never without a timeout: a root added while this waits may be
            // one that is polled (no watch left for it), and nothing on the
            // descriptor would ever wake it.
            int timeout = 0;
            {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kRecheck.count()));
            }
            bool hinted = false;
            if (!wait(timeout, readable, hinted)) return;
            std::vector<Notification> out;
            while (readable) {
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN) out.push_back(ServiceError{"Io(" + errno_text(errno) + ")", {}});
                    break;
                }
                std::lock_guard lk(mu_);
                for (ssize_t off = 0; off < n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    handle_locked(*ev, out, last_drained);
                }
            }
            if (readable) last_drained = now_ns();
            // After the events: a folder made before its hint came is
            // watched by then, and no quiet one to wake.
            if (hinted) {
                auto folders = hints_->take();
                std::lock_guard lk(mu_);
                for (const auto& dir : folders) wake_locked(dir, out);
            }
            {
                std::lock_guard lk(mu_);
                // Checked also while events keep coming. The directories
                // above come first: a root re-created within a directory
                // that is new is found now, before its watch could report it.
                if (auto now = std::chrono::steady_clock::now(); now >= next_check || recheck_now_) {
                    const bool timed = now >= next_check;
                    next_check = now + kRecheck;
                    recheck_now_ = false;
                    sync_ancestors_locked();
                    check_roots_locked(out);
                    if (timed) {
                        ++passes_;
                        release_quiet_locked(now);
                        poll_pass_locked(out);
                        look_at_files_locked(out);
                        sweep_locked(now, out);
                    }
                }
                if (any_missing_locked()) recover_locked(out);
                for (auto& e : skipped_out_) out.push_back(std::move(e));
                skipped_out_.clear();
                if (limit_reached_ && !limit_told_) {
                    limit_told_ = true;
                    out.push_back(ServiceError{fd_ < 0 ? kInstanceLimitMessage : kWatchLimitMessage, {}});
                }
            }
            for (auto& n : out) handler_(std::move(n));
        }
    }

    void handle_locked(const inotify_event& ev, std::vector<Notification>& out, std::int64_t last_drained) {
        if (ev.mask & IN_Q_OVERFLOW) {
            out.push_back(ServiceError{kQueueOverflowMessage, {}});
            rescan_after_overflow_locked(out, last_drained);
            return;
        }
        auto it = wds_.find(ev.wd);
        if (it == wds_.end()) {
            auto a = ancestor_wds_.find(ev.wd);
            if (a == ancestor_wds_.end()) return;
            if (ev.mask & IN_IGNORED) {
                ancestors_.erase(a->second);
                ancestor_wds_.erase(a);
                recheck_now_ = true;
            } else if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) ||
                       (ev.len > 0 && leads_to_root_locked(a->second / ev.name))) {
                recheck_now_ = true;
            }
            return;
        }
        // The root itself deleted, renamed away or unmounted.
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) && roots_.count(it->second.path())) {
            root_lost_locked(fs::path(it->second.path()), out);
            return;
        }
        if (ev.mask & IN_IGNORED) {
            by_path_.erase(it->second.at);
            wds_.erase(it);
            return;
        }
        it->second.last = std::chrono::steady_clock::now();
        fs::path p = it->second.path();
        bool recursive = it->second.recursive;
        if (ev.len > 0 && ev.name[0] != '\0') p /= ev.name;
        bool is_dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_CREATE) {
            out.push_back(make_change(ChangeKind::Create, ModifyKind::Any, p, is_dir));
        } else if (ev.mask & IN_MOVED_TO) {
            out.push_back(make_change(ChangeKind::Modify, ModifyKind::NameTo, p, is_dir));
        } else if (ev.mask & IN_MODIFY) {
            out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, p, is_dir));
        } else if (ev.mask & IN_ATTRIB) {
            out.push_back(make_change(ChangeKind::Modify, ModifyKind::Metadata, p, is_dir));
        } else if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
            out.push_back(make_change(ChangeKind::Modify, ModifyKind::NameFrom, p, is_dir));
            // A watch follows the directory, not its name: kept, it would go
            // on reporting the old name, and a later move back to that name
            // would find the name taken. Where it lands is watched anew.
            if (recursive && (is_dir || linked_dirs_.count(p)) && (ev.mask & IN_MOVED_FROM)) forget_moved_locked(p);
        } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) {
            out.push_back(make_change(ChangeKind::Remove, ModifyKind::Any, p, is_dir));
            // What was below it is gone too, quiet folders included.
            if (recursive && (is_dir || linked_dirs_.count(p)) && (ev.mask & IN_DELETE)) forget_moved_locked(p);
        } else {
            return;
        }
        // A directory that arrives under a recursive watch is followed; what
        // was written into it before its watch existed is reported now.
        if (recursive && is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            add_one_locked(p);
            add_tree_locked(p, &out);
        } else if (!is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY))) {
            // A link made, or a file written or renamed that may have another
            // name: such a file is looked at by the pass.
            if (recursive) note_entry_locked(p, &out);
            else note_file_locked(p);
        }
    }

    // The kernel dropped events: report every file changed since the last
    // complete read, so a burst never loses a session. A root replaced in
    // the meantime is taken as lost (and, being back, rescanned whole).
    void rescan_after_overflow_locked(std::vector<Notification>& out, std::int64_t since_ns) {
        const std::int64_t margin = 2'000'000'000LL;
        for (auto& [root, r] : roots_) {
            if (r.missing) continue;
            auto id = root_id(root);
            if (id != r.id) {
                root_lost_locked(fs::path(root), out);
                continue;
            }
            std::error_code ec;
            const bool rec = r.recursive;
            auto visit = [&](const fs::directory_entry& e) {
                struct stat st;
                if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    if (rec && !by_path_.count(e.path())) add_one_locked(e.path());
                    return;
                }
                if (::stat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
                if (ns_of(st.st_mtim) >= since_ns - margin)
                    out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, e.path(), false));
            };
            if (!fs::is_directory(root, ec)) continue;
            if (rec) {
                fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
                for (; !ec && it != end; it.increment(ec)) visit(*it);
            } else {
                fs::directory_iterator it(root, ec), end;
                for (; !ec && it != end; it.increment(ec)) visit(*it);
            }
        }
    }

    Handler handler_;
    int fd_, stop_fd_;
    mutable std::mutex mu_;
    std::unordered_map<int, WatchInfo> wds_;
    ByPath by_path_;
    std::map<fs::path, Root> roots_;
    struct Ancestor {
        int wd;
        RootId id;
    };
    std::map<fs::path, Ancestor> ancestors_;
    std::unordered_map<int, fs::path> ancestor_wds_;
    std::map<std::string, Polled> polled_;  // by path, as by_path_
    // A folder that gave its watch back (see release_quiet) is in none of
    // these: nothing is kept for it (see is_quiet_locked).
    // Files looked at by every pass, with their stamp at the last.
    std::map<fs::path, Stamp> looked_files_;
    static constexpr std::size_t kMostLookedFiles = 65536;
    // Where the slow sweep of the watched folders' files is (see sweep_locked).
    static constexpr auto kSweepEvery = std::chrono::seconds(10);
    static constexpr std::size_t kSweepBudget = 1024;
    std::optional<std::string> sweep_at_;  // the folder it goes on with, during a round
    long sweep_from_ = 0;               // where in that folder (0: from its start)
    std::int64_t sweep_mtime_ = 0;      // that folder's modification time when its sweep began
    bool sweep_files_ = false;          // it holds a file, as far as swept
    std::chrono::steady_clock::time_point sweep_began_ = std::chrono::steady_clock::now();
    // Folders reached through a link, and where each leads.
    std::map<fs::path, fs::path> linked_dirs_;
    std::map<fs::path, std::string> skipped_links_;  // each said once, with why
    std::vector<Notification> skipped_out_;
    std::shared_ptr<HintBox> hints_;
    std::optional<std::size_t> cap_;
    std::chrono::milliseconds release_quiet_;
    std::function<bool(const fs::path&)> may_release_;
    std::function<void(const fs::path&)> on_look_;
    bool limit_reached_ = false, limit_told_ = false;
    std::uint64_t passes_ = 0;
    bool recheck_now_ = false;
    std::atomic<int> lost_{0};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NotifyService>> make_inotify_service(Handler handler, InotifyOptions options) {
    int fd = options.without_instance ? (errno = EMFILE, -1) : ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Out of instances (or of kernel memory for one): polled instead.
    if (fd < 0 && errno != EMFILE && errno != ENFILE && errno != ENOMEM) return err(errno_text(errno));
    int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return err(errno_text(e));
    }
    int hint_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hint_fd < 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::close(stop_fd);
        return err(errno_text(e));
    }
    auto hints = std::make_shared<HintBox>(hint_fd);
    return std::unique_ptr<NotifyService>(
        std::make_unique<InotifyService>(std::move(handler), fd, stop_fd, std::move(hints), std::move(options)));
}

}  // namespace korvel::fs_notify
