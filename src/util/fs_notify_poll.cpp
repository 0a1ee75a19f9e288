// The polling service: every watched tree listed again at each pass and
// compared with the last listing.

#include "util/fs_notify.hpp"

#include "util/file_io.hpp"
#include "util/fs_notify_internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace korvel::fs_notify {

using namespace internal;

namespace {

// Past this size a file's content is not read by the poller: one pass over
// a huge (or sparse) file would hold up every other file of the tree.
constexpr std::uint64_t kHashedBytes = 1u << 20;

std::uint64_t fnv1a(std::uint64_t h, const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// Only regular files are hashed, and only as far as their size at open: a
// FIFO would block the poller forever, a device would never end. A file
// past the bound is hashed by what fstat says of it instead, so any move of
// its times counts as a change of its content: a report too many at worst.
std::optional<std::uint64_t> hash_file(const fs::path& p) {
    auto f = file_io::open_regular(p);
    if (!f) return std::nullopt;
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    if (f->size > kHashedBytes) {
        struct stat st;
        if (::fstat(f->fd.get(), &st) != 0) return std::nullopt;
        const std::int64_t stamp[] = {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ino),
                                      ns_of(st.st_mtim), ns_of(st.st_ctim)};
        return fnv1a(h, stamp, sizeof stamp);
    }
    std::uint64_t left = f->size;
    char buf[65536];
    while (left > 0) {
        ssize_t n = ::read(f->fd.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        left -= static_cast<std::uint64_t>(n);
        h = fnv1a(h, buf, static_cast<std::size_t>(n));
    }
    return h;
}

// A watched tree as the last pass found it: each folder's listing, and the
// content hash of each file (when contents are compared).
struct Tree {
    std::map<fs::path, Listing> folders;
    std::map<fs::path, std::uint64_t> hashes;
    std::set<fs::path> linked;  // where the linked folders listed lead
};

class PollService final : public NotifyService {
public:
    PollService(Handler handler, PollOptions opts) : handler_(std::move(handler)), opts_(opts) {
        thread_ = std::thread([this] { run(); });
    }
    ~PollService() override {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Status watch(const fs::path& path, Recursion mode) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return err(errno_text(errno));
        bool recursive = mode == Recursion::Recursive;
        // The first scan only records what is there.
        Tree tree;
        std::vector<Notification> none;
        list_tree(path, recursive, nullptr, tree, none);
        std::lock_guard lk(mu_);
        roots_[path] = Root{recursive, S_ISDIR(st.st_mode), false, static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino), std::move(tree)};
        count_lost_locked();
        return {};
    }

    Status watch_awaited(const fs::path& dir, Recursion mode) override {
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0) return watch(dir, mode);
        std::lock_guard lk(mu_);
        // Lost until a pass finds it a directory; then all it holds is new.
        roots_[dir] = Root{mode == Recursion::Recursive, true, true, 0, 0, {}};
        count_lost_locked();
        return {};
    }

    Status unwatch(const fs::path& path) override {
        std::lock_guard lk(mu_);
        if (roots_.erase(path) == 0) return err("Path is not watched: " + path.string());
        count_lost_locked();
        return {};
    }

    bool following() const override { return lost_.load() == 0; }

    std::optional<fs::path> waiting_for() const override {
        std::lock_guard lk(mu_);
        return first_missing(roots_);
    }

private:
    struct Root {
        bool recursive;
        bool is_dir;   // what it was when watched; only that kind counts as there
        bool missing;  // its loss was reported
        std::uint64_t dev, ino;  // what the path led to at the last pass
        Tree entries;
    };

    // Lists `top` (a folder and, recursive, every folder below it; or a
    // single file) into `now`, and with `before` reports what differs.
    void list_tree(const fs::path& top, bool recursive, Tree* before, Tree& now, std::vector<Notification>& out) {
        auto id = root_id(top);
        if (!id) return;
        if (!id->is_dir) {
            auto st = stamp_of(top);
            if (!st) return;
            // A single file: a listing of its folder holding it alone.
            Listing one{{top.filename().native(), *st}};
            list_one(top.parent_path(), std::move(one), false, before, now, out);
            return;
        }
        list_one(top, list_folder(top), recursive, before, now, out);
    }

    void list_one(const fs::path& dir, Listing listing, bool recursive, Tree* before, Tree& now,
                  std::vector<Notification>& out) {
        static const Listing kNone;
        const Listing* old = &kNone;
        if (before)
            if (auto it = before->folders.find(dir); it != before->folders.end()) old = &it->second;
        auto hash_into = [&](const fs::path& p) {
            if (!opts_.compare_contents) return;
            if (auto h = hash_file(p)) now.hashes[p] = *h;
        };
        auto known_hash = [&](const fs::path& p) -> std::optional<std::uint64_t> {
            if (!before) return std::nullopt;
            auto it = before->hashes.find(p);
            if (it == before->hashes.end()) return std::nullopt;
            return it->second;
        };
        // Unchanged entries keep their hash; the first listing hashes them all.
        for (const auto& [name, e] : listing) {
            if (e.is_dir) continue;
            const fs::path p = dir / name;
            auto o = old->find(name);
            auto h = known_hash(p);
            if (o != old->end() && o->second == e && h)
                now.hashes[p] = *h;
            else if (!before)
                hash_into(p);
        }
        compare(
            *old, listing,
            [&](const std::string& name, const Stamp& e, const Stamp*) {
                if (!before) return;
                out.push_back(make_change(ChangeKind::Create, ModifyKind::Any, dir / name, e.is_dir));
                if (!e.is_dir) hash_into(dir / name);
            },
            [&](const std::string& name, const Stamp& o, const Stamp& e) {
                const fs::path p = dir / name;
                bool changed = modified(o, e);
                if (opts_.compare_contents) {
                    auto h = known_hash(p);
                    hash_into(p);
                    auto n = now.hashes.find(p);
                    if (!changed && h && n != now.hashes.end() && n->second != *h) changed = true;
                }
                if (changed) out.push_back(make_change(ChangeKind::Modify, ModifyKind::Data, p, false));
            },
            [&](const std::string& name, const Stamp& e) {
                removed(*before, dir / name, e.is_dir, out);
            });
        now.folders[dir] = std::move(listing);
        if (!recursive) return;
        for (const auto& [name, e] : now.folders[dir]) {
            const fs::path sub = dir / name;
            if (e.is_dir) {
                list_one(sub, list_folder(sub), true, before, now, out);
            } else if (e.to_dir) {
                // A linked folder is listed at the link's path, once per
                // pass whatever leads to it, unless it is refused.
                fs::path target;
                if (folder_link_refused(sub, &target)) continue;
                if (!now.linked.insert(target).second) continue;
                list_one(sub, list_folder(sub), true, before, now, out);
            }
        }
    }

    // A name gone: it, and everything the last pass found below it.
    static void removed(const Tree& before, const fs::path& p, bool is_dir, std::vector<Notification>& out) {
        if (is_dir)
            if (auto it = before.folders.find(p); it != before.folders.end())
                for (const auto& [name, e] : it->second) removed(before, p / name, e.is_dir, out);
        out.push_back(make_change(ChangeKind::Remove, ModifyKind::Any, p, is_dir));
    }

    void count_lost_locked() { lost_ = count_missing(roots_); }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (cv_.wait_for(lk, opts_.interval, [&] { return stopping_; })) return;
            std::vector<Notification> out;
            for (auto& [path, root] : roots_) pass(path, root, out);
            count_lost_locked();
            lk.unlock();
            for (auto& n : out) handler_(std::move(n));
            lk.lock();
        }
    }

    void pass(const fs::path& path, Root& root, std::vector<Notification>& out) {
        auto top = root_id(path);
        const bool present = top && top->is_dir == root.is_dir;
        // Another directory at the path (it, or one above it, renamed or
        // replaced): the one followed is lost, and what is there now is new.
        if (present && !root.missing && (top->dev != root.dev || top->ino != root.ino)) {
            out.push_back(root_change(ChangeKind::Remove, path, root.is_dir));
            root.missing = true;
            root.entries = Tree{};
        }
        if (present == root.missing) {
            root.missing = !present;
            out.push_back(root_change(present ? ChangeKind::Create : ChangeKind::Remove, path, root.is_dir));
        }
        if (present) {
            root.dev = top->dev;
            root.ino = top->ino;
        }
        Tree now;
        if (present) {
            list_tree(path, root.recursive, &root.entries, now, out);
        } else {
            for (const auto& [dir, listing] : root.entries.folders)
                if (dir == path || !root.is_dir)
                    for (const auto& [name, e] : listing) removed(root.entries, dir / name, e.is_dir, out);
        }
        root.entries = std::move(now);
    }

    Handler handler_;
    PollOptions opts_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<fs::path, Root> roots_;
    std::atomic<int> lost_{0};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NotifyService>> make_poll_service(Handler handler, PollOptions options) {
    return std::unique_ptr<NotifyService>(std::make_unique<PollService>(std::move(handler), options));
}

}  // namespace korvel::fs_notify
