#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "util/fs_notify.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::fs_notify;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

struct Seen {
    ChangeKind kind;
    ModifyKind modify;
    fs::path path;
    bool is_root = false;
};

// Reads a channel into a list of changes (errors kept apart).
class Collector {
public:
    explicit Collector(ChangeReceiver rx) : rx_(std::move(rx)) {}

    bool wait_for(const std::function<bool(const std::vector<Seen>&)>& pred) {
        return wait_until([&] {
            drain();
            return pred(seen);
        });
    }
    bool has(const fs::path& p, ChangeKind k, std::optional<ModifyKind> m = std::nullopt) {
        drain();
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.path == p && s.kind == k && (!m || s.modify == *m); });
    }
    bool wait_has(const fs::path& p, ChangeKind k, std::optional<ModifyKind> m = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_until([&] { return has(p, k, m); }, timeout);
    }
    bool any_for(const fs::path& p) {
        drain();
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == p; });
    }
    void drain() {
        for (;;) {
            auto r = rx_.try_recv();
            auto* n = std::get_if<Notification>(&r);
            if (!n) {
                disconnected = disconnected || std::holds_alternative<Disconnected>(r);
                return;
            }
            if (auto* c = std::get_if<Change>(n)) {
                for (const auto& p : c->paths) seen.push_back({c->kind, c->modify, p, c->is_root});
            } else {
                errors.push_back(std::get<ServiceError>(*n).message);
            }
        }
    }

    std::vector<Seen> seen;
    std::vector<std::string> errors;
    bool disconnected = false;

private:
    ChangeReceiver rx_;
};

void write(const fs::path& p, const std::string& s) { test::write_file(p, s); }

// The paths a service's passes look at (InotifyOptions::on_look), in order.
class Looks {
public:
    std::function<void(const fs::path&)> recorder() {
        return [this](const fs::path& p) {
            std::lock_guard lk(mu_);
            seen_.push_back(p);
        };
    }
    std::ptrdiff_t count(const fs::path& p) {
        std::lock_guard lk(mu_);
        return std::count(seen_.begin(), seen_.end(), p);
    }
    std::vector<fs::path> take() {
        std::lock_guard lk(mu_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mu_;
    std::vector<fs::path> seen_;
};

}  // namespace

TEST(ChangeChannel, DeliversQueuedValuesBeforeReportingTheClose) {
    auto [tx, rx] = make_channel();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_timeout(10ms)));
    {
        auto sender = std::move(tx);
        ASSERT_TRUE(sender.send(Change{ChangeKind::Create, ModifyKind::Any, {"/a"}, false}));
        Handler h = sender.handler();
        h(ServiceError{"Io(x)", {}});
    }
    auto first = rx.recv_timeout(1s);
    ASSERT_TRUE(std::holds_alternative<Notification>(first));
    EXPECT_EQ(std::get<Change>(std::get<Notification>(first)).paths.at(0), fs::path("/a"));
    auto second = rx.recv_timeout(1s);
    ASSERT_TRUE(std::holds_alternative<Notification>(second));
    EXPECT_TRUE(std::holds_alternative<ServiceError>(std::get<Notification>(second)));
    EXPECT_TRUE(std::holds_alternative<Disconnected>(rx.recv_timeout(1s)));
}

TEST(ChangeChannel, AnInterruptedReceiverStopsWaitingButStillGetsWhatIsQueued) {
    auto [tx, rx] = make_channel();
    auto interrupter = rx.interrupter();
    std::thread t([&] { interrupter.interrupt(); });
    // Without the interrupt this would wait a day.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_timeout(std::chrono::hours(24))));
    t.join();
    ASSERT_TRUE(tx.send(ServiceError{"x", {}}));
    EXPECT_TRUE(std::holds_alternative<Notification>(rx.recv_timeout(std::chrono::hours(24))));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_timeout(std::chrono::hours(24))));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(std::holds_alternative<Disconnected>(rx.recv_timeout(std::chrono::hours(24))));
}

TEST(ChangeChannel, SendingAfterTheReceiverIsGoneFails) {
    auto [tx, rx] = make_channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(ServiceError{"x", {}}));
}

namespace {

Change change_of(ChangeKind kind, ModifyKind modify, const fs::path& p, bool is_root = false) {
    Change c{kind, modify, {p}, false};
    c.is_root = is_root;
    return c;
}

// Everything queued, in order, as "kind path" texts (errors as their message).
std::vector<std::string> drain_texts(ChangeReceiver& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto r = rx.try_recv();
        auto* n = std::get_if<Notification>(&r);
        if (!n) return out;
        if (auto* c = std::get_if<Change>(n))
            out.push_back(to_string(c->kind) + (c->is_root ? " root " : " ") + c->paths.at(0).string());
        else
            out.push_back(std::get<ServiceError>(*n).message);
    }
}

}  // namespace

TEST(ChangeChannel, AFloodOfRepeatsHoldsOneEntryPerPathAndKind) {
    auto [tx, rx] = make_channel();
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(tx.send(change_of(ChangeKind::Modify, ModifyKind::Data, "/s/a.jsonl")));
        ASSERT_TRUE(tx.send(change_of(ChangeKind::Modify, ModifyKind::Data, "/s/b.jsonl")));
        if (i % 1000 == 0) {
            ASSERT_TRUE(tx.send(change_of(ChangeKind::Create, ModifyKind::Any, "/s/a.jsonl")));
        }
    }
    // A watched root's losses and returns are each kept.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tx.send(change_of(ChangeKind::Remove, ModifyKind::Any, "/s", true)));
        ASSERT_TRUE(tx.send(change_of(ChangeKind::Create, ModifyKind::Any, "/s", true)));
    }
    const std::vector<std::string> first = {"Modify /s/a.jsonl", "Modify /s/b.jsonl", "Create /s/a.jsonl",
                                            "Remove root /s",    "Create root /s",    "Remove root /s",
                                            "Create root /s"};
    EXPECT_EQ(drain_texts(rx), first);
    // Once taken, a change of the same file is news again.
    ASSERT_TRUE(tx.send(change_of(ChangeKind::Modify, ModifyKind::Data, "/s/a.jsonl")));
    EXPECT_EQ(drain_texts(rx), std::vector<std::string>{"Modify /s/a.jsonl"});
}

TEST(ChangeChannel, PastItsCapacityDropsAndSaysSoOnce) {
    auto [tx, rx] = make_channel(4);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(tx.send(change_of(ChangeKind::Create, ModifyKind::Any, "/s/" + std::to_string(i))));
        const std::vector<std::string> want = {"Create /s/0", "Create /s/1", "Create /s/2", "Create /s/3",
                                               kChannelFullMessage};
        EXPECT_EQ(drain_texts(rx), want) << "round " << round;
    }
}

TEST(InotifyService, ReportsKindsOfChangesOnAWatchedDirectory) {
    TempHome home;
    fs::path dir = home.path() / "w";
    fs::create_directories(dir);
    auto [tx, rx] = make_channel();
    auto svc = make_inotify_service(tx.handler());
    ASSERT_TRUE(svc) << svc.error();
    { auto only_service = std::move(tx); }
    ASSERT_TRUE((*svc)->watch(dir, Recursion::NonRecursive));
    Collector c(std::move(rx));

    write(dir / "a.jsonl", "x");
    EXPECT_TRUE(c.wait_has(dir / "a.jsonl", ChangeKind::Create));
    EXPECT_TRUE(c.wait_has(dir / "a.jsonl", ChangeKind::Modify, ModifyKind::Data));
    fs::rename(dir / "a.jsonl", dir / "b.jsonl");
    EXPECT_TRUE(c.wait_has(dir / "a.jsonl", ChangeKind::Modify, ModifyKind::NameFrom));
    EXPECT_TRUE(c.wait_has(dir / "b.jsonl", ChangeKind::Modify, ModifyKind::NameTo));
    fs::permissions(dir / "b.jsonl", fs::perms::owner_read);
    EXPECT_TRUE(c.wait_has(dir / "b.jsonl", ChangeKind::Modify, ModifyKind::Metadata));
    fs::remove(dir / "b.jsonl");
    EXPECT_TRUE(c.wait_has(dir / "b.jsonl", ChangeKind::Remove));

    // Destroying the service releases the channel's only sending end.
    svc->reset();
    EXPECT_TRUE(wait_until([&] {
        c.drain();
        return c.disconnected;
    }));
}

TEST(InotifyService, RecursiveWatchFollowsDirectoriesCreatedLaterAndNonRecursiveDoesNot) {
    TempHome home;
    fs::path deep = home.path() / "deep", flat = home.path() / "flat";
    fs::create_directories(deep / "old");
    fs::create_directories(flat / "sub");
    auto [tx, rx] = make_channel();
    auto svc = make_inotify_service(tx.handler());
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->watch(deep, Recursion::Recursive));
    ASSERT_TRUE((*svc)->watch(flat, Recursion::NonRecursive));
    Collector c(std::move(rx));

    write(deep / "old" / "in-existing.jsonl", "1");
    EXPECT_TRUE(c.wait_has(deep / "old" / "in-existing.jsonl", ChangeKind::Create));

    // A file written at once into a fresh nested directory is still seen,
    // even when it lands before the new directory's watch exists.
    for (int i = 0; i < 20; ++i) {
        fs::path f = deep / ("n" + std::to_string(i)) / "a" / "b" / "s.jsonl";
        write(f, "{}\n");
        EXPECT_TRUE(c.wait_has(f, ChangeKind::Create)) << f;
    }

    write(flat / "sub" / "hidden-from-flat.jsonl", "1");
    write(flat / "marker", "1");
    EXPECT_TRUE(c.wait_has(flat / "marker", ChangeKind::Create));
    EXPECT_FALSE(c.any_for(flat / "sub" / "hidden-from-flat.jsonl"));
}

TEST(InotifyService, WatchingAMissingPathFailsWithTheSystemText) {
    auto [tx, rx] = make_channel();
    auto svc = make_inotify_service(tx.handler());
    ASSERT_TRUE(svc);
    auto s = (*svc)->watch("/nonexistent/korvel/dir", Recursion::Recursive);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), errno_text(ENOENT));
}

TEST(PollService, ReportsChangesAfterASilentFirstScan) {
    TempHome home;
    fs::path dir = home.path() / "poll";
    write(dir / "existing.jsonl", "old\n");
    write(dir / "same.jsonl", "abc\n");
    write(dir / "gone.jsonl", "x\n");
    auto [tx, rx] = make_channel();
    auto svc = make_poll_service(tx.handler(), PollOptions{std::chrono::milliseconds(30), true});
    ASSERT_TRUE(svc);
    { auto only_service = std::move(tx); }
    ASSERT_TRUE((*svc)->watch(dir, Recursion::Recursive));
    Collector c(std::move(rx));

    write(dir / "marker", "1");
    ASSERT_TRUE(c.wait_has(dir / "marker", ChangeKind::Create));
    EXPECT_FALSE(c.any_for(dir / "existing.jsonl")) << "files present at watch time are not reported";

    append_file(dir / "existing.jsonl", "more\n");
    EXPECT_TRUE(c.wait_has(dir / "existing.jsonl", ChangeKind::Modify));

    // Same size, modification time put back: only the content hash tells.
    struct stat before;
    ASSERT_EQ(::stat((dir / "same.jsonl").c_str(), &before), 0);
    write(dir / "same.jsonl", "xyz\n");
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "same.jsonl").c_str(), times, 0), 0);
    EXPECT_TRUE(c.wait_has(dir / "same.jsonl", ChangeKind::Modify));

    // The same for a file too big to be read by the poller: its change time
    // tells instead.
    fs::path big = dir / "big.jsonl";
    write(big, std::string(3u << 20, 'a'));
    ASSERT_TRUE(c.wait_has(big, ChangeKind::Create));
    write(dir / "marker2", "1");  // a whole pass after the write
    ASSERT_TRUE(c.wait_has(dir / "marker2", ChangeKind::Create));
    c.seen.clear();
    ASSERT_EQ(::stat(big.c_str(), &before), 0);
    {
        // In place: the size never moves.
        const std::string other(3u << 20, 'b');
        int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
    }
    timespec big_times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), big_times, 0), 0);
    EXPECT_TRUE(c.wait_has(big, ChangeKind::Modify));

    fs::remove(dir / "gone.jsonl");
    EXPECT_TRUE(c.wait_has(dir / "gone.jsonl", ChangeKind::Remove));

    write(dir / "2025" / "01" / "02" / "new.jsonl", "{}\n");
    EXPECT_TRUE(c.wait_has(dir / "2025" / "01" / "02" / "new.jsonl", ChangeKind::Create));
}

TEST(PollService, NonRecursiveWatchSeesOnlyDirectChildren) {
    TempHome home;
    fs::path dir = home.path() / "poll";
    fs::create_directories(dir / "sub");
    auto [tx, rx] = make_channel();
    auto svc = make_poll_service(tx.handler(), PollOptions{std::chrono::milliseconds(30), true});
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->watch(dir, Recursion::NonRecursive));
    Collector c(std::move(rx));
    write(dir / "sub" / "deep.jsonl", "1");
    write(dir / "top.jsonl", "1");
    ASSERT_TRUE(c.wait_has(dir / "top.jsonl", ChangeKind::Create));
    // One more full pass after both writes.
    write(dir / "marker", "1");
    ASSERT_TRUE(c.wait_has(dir / "marker", ChangeKind::Create));
    EXPECT_FALSE(c.any_for(dir / "sub" / "deep.jsonl"));
}

TEST(PollService, WatchingAMissingPathFails) {
    auto [tx, rx] = make_channel();
    auto svc = make_poll_service(tx.handler());
    ASSERT_TRUE(svc);
    EXPECT_FALSE((*svc)->watch("/nonexistent/korvel/dir", Recursion::NonRecursive));
}

TEST(NotifyServices, FollowAWatchedRootThatIsReplaced) {
    struct Case {
        const char* name;
        bool poll;
        Recursion mode;
        bool by_a_file;  // replaced by a file first, then by a directory again
    };
    const std::vector<Case> cases = {
        {"inotify, recursive", false, Recursion::Recursive, false},
        {"inotify, non-recursive", false, Recursion::NonRecursive, false},
        {"inotify, a file in between", false, Recursion::Recursive, true},
        {"poll, recursive", true, Recursion::Recursive, false},
        {"poll, a file in between", true, Recursion::NonRecursive, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::path root = home.path() / "a" / "root", other = home.path() / "other";
        fs::create_directories(root / "old");
        fs::create_directories(other);
        auto [tx, rx] = make_channel();
        auto svc = c.poll ? make_poll_service(tx.handler(), PollOptions{std::chrono::milliseconds(30), true})
                          : make_inotify_service(tx.handler());
        ASSERT_TRUE(svc);
        { auto only_service = std::move(tx); }
        ASSERT_TRUE((*svc)->watch(root, c.mode));
        ASSERT_TRUE((*svc)->watch(other, Recursion::NonRecursive));
        Collector col(std::move(rx));
        auto is_root_change = [&](ChangeKind k) {
            return [&root, k](const std::vector<Seen>& v) {
                return std::count_if(v.begin(), v.end(), [&](const Seen& s) {
                    return s.is_root && s.kind == k && s.path == root;
                });
            };
        };

        fs::remove_all(home.path() / "a");
        ASSERT_TRUE(col.wait_for([&](const auto& v) { return is_root_change(ChangeKind::Remove)(v) == 1; }));
        if (c.by_a_file) {
            write(root, "a file");
            // Two rounds of the service with the file in place.
            for (const char* name : {"x", "y"}) {
                write(other / name, "1");
                ASSERT_TRUE(col.wait_has(other / name, ChangeKind::Create));
            }
            EXPECT_EQ(is_root_change(ChangeKind::Create)(col.seen), 0) << "a file is not the directory back";
            fs::remove(root);
        }
        // Written with the new tree, before any watch on it can exist.
        const fs::path nested = c.mode == Recursion::Recursive ? root / "p1" / "s.jsonl" : root / "s.jsonl";
        write(nested, "{}\n");
        ASSERT_TRUE(col.wait_has(nested, ChangeKind::Create));
        EXPECT_EQ(is_root_change(ChangeKind::Create)(col.seen), 1);
        EXPECT_FALSE(col.has(root / "old", ChangeKind::Create)) << "nothing of the old tree is reported as new";

        // Followed again afterwards.
        write(root / "later.jsonl", "{}\n");
        EXPECT_TRUE(col.wait_has(root / "later.jsonl", ChangeKind::Create));
        EXPECT_EQ(is_root_change(ChangeKind::Remove)(col.seen), 1);
        EXPECT_TRUE(col.errors.empty());
    }
}

// A watch stays on the directory it was put on: when a directory above the
// watched path is renamed away, the kernel reports nothing for the path, and
// a poll of the path sees a stranger. Both services must notice, say so once,
// and follow what the path leads to now.
TEST(NotifyServices, FollowAWatchedRootWhenADirectoryAboveItIsRenamed) {
    enum class Then { FreshAtOnce, FreshAfterItWasMissed, AnotherTreeMovedIn };
    struct Case {
        const char* name;
        bool poll;
        Recursion mode;
        Then then;
    };
    const std::vector<Case> cases = {
        {"inotify, fresh folder at once", false, Recursion::Recursive, Then::FreshAtOnce},
        {"inotify, fresh folder after the loss", false, Recursion::Recursive, Then::FreshAfterItWasMissed},
        {"inotify, another tree moved in", false, Recursion::NonRecursive, Then::AnotherTreeMovedIn},
        {"poll, fresh folder at once", true, Recursion::Recursive, Then::FreshAtOnce},
        {"poll, fresh folder after the loss", true, Recursion::Recursive, Then::FreshAfterItWasMissed},
        {"poll, another tree moved in", true, Recursion::NonRecursive, Then::AnotherTreeMovedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path tool = home.path() / ".tool", aside = home.path() / ".tool.old";
        const fs::path root = tool / "root";
        write(root / "old" / "s.jsonl", "{}\n");
        auto [tx, rx] = make_channel();
        auto svc = c.poll ? make_poll_service(tx.handler(), PollOptions{std::chrono::milliseconds(30), true})
                          : make_inotify_service(tx.handler());
        ASSERT_TRUE(svc);
        { auto only_service = std::move(tx); }
        ASSERT_TRUE((*svc)->watch(root, c.mode));
        Collector col(std::move(rx));
        auto root_changes = [&](ChangeKind k) {
            col.drain();
            return std::count_if(col.seen.begin(), col.seen.end(),
                                 [&](const Seen& s) { return s.is_root && s.kind == k && s.path == root; });
        };
        EXPECT_TRUE((*svc)->following());

        // The session lands with the new tree, before anything can watch it.
        const fs::path fresh = c.mode == Recursion::Recursive ? root / "p" / "new.jsonl" : root / "new.jsonl";
        if (c.then == Then::AnotherTreeMovedIn) write(home.path() / "staged" / "root" / "new.jsonl", "{}\n");
        fs::rename(tool, aside);
        if (c.then == Then::FreshAfterItWasMissed) {
            ASSERT_TRUE(wait_until([&] { return root_changes(ChangeKind::Remove) == 1; }));
            EXPECT_FALSE((*svc)->following()) << "nothing of the path can be reported now";
            EXPECT_EQ(root_changes(ChangeKind::Create), 0);
        }
        if (c.then == Then::AnotherTreeMovedIn)
            fs::rename(home.path() / "staged", tool);
        else
            write(fresh, "{}\n");
        ASSERT_TRUE(col.wait_has(fresh, ChangeKind::Create));
        EXPECT_EQ(root_changes(ChangeKind::Remove), 1);
        EXPECT_EQ(root_changes(ChangeKind::Create), 1);
        EXPECT_TRUE((*svc)->following());
        EXPECT_FALSE(col.has(root / "old", ChangeKind::Create)) << "nothing of the old tree is reported as new";

        // The new tree is followed; the old one, now elsewhere, no longer.
        // What happens beside the root, above it, is nothing of its own.
        write(aside / "root" / "after.jsonl", "{}\n");
        write(home.path() / "beside.jsonl", "{}\n");
        write(root / "later.jsonl", "{}\n");
        EXPECT_TRUE(col.wait_has(root / "later.jsonl", ChangeKind::Create));
        EXPECT_FALSE(col.any_for(root / "after.jsonl"));
        EXPECT_FALSE(col.any_for(aside / "root" / "after.jsonl"));
        EXPECT_FALSE(col.any_for(home.path() / "beside.jsonl"));
        EXPECT_EQ(root_changes(ChangeKind::Remove), 1);
        EXPECT_EQ(root_changes(ChangeKind::Create), 1);
        EXPECT_TRUE(col.errors.empty());
    }
}

// A folder inside a watched tree renamed, renamed again and back to its
// first name (a project folder renamed), or moved out of the tree and back:
// what is written in it afterwards is reported under its name of the
// moment, with what lies below it, and never under a name it had before.
TEST(NotifyServices, FollowAFolderRenamedWithinTheTreeAndBackToItsName) {
    struct Case {
        const char* name;
        bool poll;
        std::optional<std::size_t> cap;
    };
    const std::vector<Case> cases = {
        {"inotify", false, std::nullopt},
        {"inotify past its watch budget", false, std::size_t{2}},
        {"poll", true, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempHome home;
        const fs::path root = home.path() / "projects", outside = home.path() / "outside";
        write(root / "alpha" / "old.jsonl", "{}\n");
        write(root / "alpha" / "sub" / "old.jsonl", "{}\n");
        fs::create_directories(outside);
        auto [tx, rx] = make_channel();
        InotifyOptions options;
        options.max_watches = k.cap;
        auto svc = k.poll ? make_poll_service(tx.handler(), PollOptions{std::chrono::milliseconds(30), true})
                          : make_inotify_service(tx.handler(), options);
        ASSERT_TRUE(svc);
        { auto only_service = std::move(tx); }
        ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
        Collector c(std::move(rx));

        // Each step: where the folder is now, from where it is.
        const std::vector<fs::path> steps = {root / "delta", root / "gamma", root / "alpha", outside / "alpha",
                                             root / "alpha", root / "beta", root / "alpha"};
        fs::path at = root / "alpha";
        int n = 0;
        for (const auto& to : steps) {
            SCOPED_TRACE(at.string() + " -> " + to.string());
            fs::rename(at, to);
            at = to;
            if (to.parent_path() != root) continue;
            const std::string name = "s" + std::to_string(++n) + ".jsonl";
            write(at / name, "{}\n");
            write(at / "sub" / name, "{}\n");
            EXPECT_TRUE(c.wait_has(at / name, ChangeKind::Create));
            EXPECT_TRUE(c.wait_has(at / "sub" / name, ChangeKind::Create));
            c.drain();
            for (const auto& s : c.seen)
                if (s.path.filename() == name) {
                    EXPECT_EQ(s.path.parent_path().filename() == "sub" ? s.path.parent_path().parent_path()
                                                                        : s.path.parent_path(),
                              at)
                        << "reported under a name it no longer has: " << s.path;
                }
        }
        // Appended to in place under its first name again.
        c.seen.clear();
        std::ofstream(at / "old.jsonl", std::ios::app) << "{}\n";
        EXPECT_TRUE(c.wait_has(at / "old.jsonl", ChangeKind::Modify));
        EXPECT_TRUE(c.errors.empty() || k.cap) << c.errors.front();
    }
}

// Inotify: a renamed parent is noticed also while events never stop coming.
TEST(InotifyService, NoticesARenamedParentWhileItsTreeIsBusy) {
    TempHome home;
    const fs::path tool = home.path() / ".tool", root = tool / "root";
    fs::create_directories(root);
    auto [tx, rx] = make_channel();
    auto svc = make_inotify_service(tx.handler());
    ASSERT_TRUE(svc);
    { auto only_service = std::move(tx); }
    ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
    ASSERT_TRUE((*svc)->watch(home.path(), Recursion::NonRecursive));
    Collector col(std::move(rx));
    fs::rename(tool, home.path() / ".tool.old");
    std::atomic<bool> done{false};
    std::thread busy([&] {
        // Far more often than the check, on another watched path.
        for (int i = 0; !done; ++i) {
            write(home.path() / "busy", std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(col.wait_for([&](const auto& v) {
        return std::any_of(v.begin(), v.end(),
                           [&](const Seen& s) { return s.is_root && s.kind == ChangeKind::Remove && s.path == root; });
    }));
    done = true;
    busy.join();
}

// Past the watches it may take (as when the system's budget is spent), the
// service polls the directories that did not fit: changes in them are
// reported all the same, it says so once and in polling(), and a directory
// gets a watch again once one is free.
TEST(InotifyService, PastItsWatchBudgetPollsWhatDidNotFitAndTakesWatchesBackWhenFree) {
    for (std::size_t cap : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        TempHome home;
        const fs::path root = home.path() / "tree";
        for (int i = 0; i < 6; ++i) write(root / ("d" + std::to_string(i)) / "old.json", "1");
        auto [tx, rx] = make_channel();
        InotifyOptions options;
        options.max_watches = cap;
        auto svc = make_inotify_service(tx.handler(), options);
        ASSERT_TRUE(svc);
        ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
        Collector c(std::move(rx));
        EXPECT_LE((*svc)->watch_count(), cap);
        ASSERT_TRUE((*svc)->polling());
        EXPECT_TRUE((*svc)->following());

        for (int i = 0; i < 6; ++i) {
            const fs::path d = root / ("d" + std::to_string(i));
            write(d / "new.json", "1");
            EXPECT_TRUE(c.wait_has(d / "new.json", ChangeKind::Create)) << d;
            std::ofstream(d / "old.json", std::ios::app) << "more";
            EXPECT_TRUE(c.wait_has(d / "old.json", ChangeKind::Modify, ModifyKind::Data)) << d;
        }
        write(root / "later" / "deep" / "s.json", "1");
        EXPECT_TRUE(c.wait_has(root / "later" / "deep" / "s.json", ChangeKind::Create));
        fs::remove(root / "d5" / "new.json");
        EXPECT_TRUE(c.wait_has(root / "d5" / "new.json", ChangeKind::Remove));
        c.drain();
        EXPECT_EQ(std::count(c.errors.begin(), c.errors.end(), std::string(kWatchLimitMessage)), 1);

        if (cap == 0) continue;
        // Folders gone give their watches back; what is left fits again.
        for (const char* gone : {"d0", "d1", "d2", "d3", "d4", "later"}) fs::remove_all(root / gone);
        EXPECT_TRUE(wait_until([&] { return !(*svc)->polling(); }));
        std::ofstream(root / "d5" / "old.json", std::ios::app) << "again";
        EXPECT_TRUE(c.wait_for([&](const std::vector<Seen>& seen) {
            return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
                       return s.path == root / "d5" / "old.json" && s.kind == ChangeKind::Modify;
                   }) >= 2;
        }));
        EXPECT_EQ(std::count(c.errors.begin(), c.errors.end(), std::string(kWatchLimitMessage)), 1);
    }
}

// Every folder polled: past a watch budget of none, or with no inotify
// instance to be had at all (the user's instances spent by other programs).
// The service is left idle before its first root, so nothing on the
// kernel's descriptor would wake it: its polling must not wait for that.
TEST(InotifyService, WithoutAnyWatchOrInstanceEveryFolderIsPolledAndItSaysSo) {
    struct Case {
        const char* name;
        bool without_instance;
        const char* message;
        const char* status;
    } cases[] = {
        {"a budget of no watches", false, kWatchLimitMessage, "fs.inotify.max_user_watches"},
        {"no instance", true, kInstanceLimitMessage, "fs.inotify.max_user_instances"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempHome home;
        const fs::path root = home.path() / "tree";
        write(root / "d" / "old.json", "1");
        auto [tx, rx] = make_channel();
        InotifyOptions options;
        options.max_watches = 0;
        options.without_instance = k.without_instance;
        auto svc = make_inotify_service(tx.handler(), options);
        ASSERT_TRUE(svc);
        // Idle for a while: its thread is waiting by now.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
        Collector c(std::move(rx));
        write(root / "d" / "new.json", "1");
        EXPECT_TRUE(c.wait_has(root / "d" / "new.json", ChangeKind::Create));
        std::ofstream(root / "d" / "old.json", std::ios::app) << "more";
        EXPECT_TRUE(c.wait_has(root / "d" / "old.json", ChangeKind::Modify, ModifyKind::Data));
        write(root / "later" / "s.json", "1");
        EXPECT_TRUE(c.wait_has(root / "later" / "s.json", ChangeKind::Create));
        EXPECT_EQ((*svc)->watch_count(), 0u);
        const auto status = (*svc)->polling();
        ASSERT_TRUE(status);
        EXPECT_NE(status->find(k.status), std::string::npos) << *status;
        c.drain();
        EXPECT_EQ(c.errors, std::vector<std::string>{k.message});
    }
}

// A tree that only grows, a folder per message: folders without a change
// for a while (found so, or become so) give their watches back, so the
// watches do not grow with the folders, and are not looked at at all, so
// a pass costs nothing per folder; the folder that holds them keeps its
// watch and reports a new one. A hint (the tool's index changed) brings a
// quiet folder back: what it holds is reported, and it is watched again.
TEST(InotifyService, QuietFoldersOfAGrowingTreeGiveTheirWatchesBackAndCostNoLook) {
    struct Case {
        const char* what;
        std::chrono::milliseconds quiet;
        bool aged;  // the folders were last changed an hour ago
    } cases[] = {
        {"found quiet", std::chrono::minutes(10), true},
        {"become quiet", std::chrono::milliseconds(200), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempHome home;
        const fs::path root = home.path() / "storage";
        std::vector<fs::path> folders{root / "part"};
        for (int i = 0; i < 40; ++i) {
            const fs::path d = root / "part" / ("msg_" + std::to_string(i));
            write(d / "prt.json", "{}");
            folders.push_back(d);
        }
        // A link among them to a folder the tree does not follow.
        write(home.korvel() / "cache" / "x.json", "{}");
        fs::create_symlink(home.korvel() / "cache", root / "part" / "own");
        if (k.aged) {
            timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            for (auto it = folders.rbegin(); it != folders.rend(); ++it)
                ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), old, 0), 0);
        }
        auto [tx, rx] = make_channel();
        InotifyOptions options;
        options.release_quiet = k.quiet;
        options.may_release = [&](const fs::path& dir) { return dir.parent_path() == root / "part"; };
        Looks looks;
        options.on_look = looks.recorder();
        auto svc = make_inotify_service(tx.handler(), options);
        ASSERT_TRUE(svc);
        ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
        Collector c(std::move(rx));
        // The root, the folder of folders and the directories above.
        const std::size_t above = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
        EXPECT_TRUE(wait_until([&] { return (*svc)->watch_count() <= above + 2; })) << (*svc)->watch_count();
        EXPECT_FALSE((*svc)->polling());
        // Passes go by (the root is checked at each), none looks at a quiet folder.
        looks.take();
        ASSERT_TRUE(wait_until([&] { return looks.count(root) >= 3; }));
        // (The folder of folders keeps its watch: its files may be swept.)
        for (const auto& p : looks.take())
            EXPECT_TRUE(p == root || p == root / "part") << "a quiet folder was looked at: " << p;

        write(root / "part" / "msg_new" / "prt.json", "{}");
        EXPECT_TRUE(c.wait_has(root / "part" / "msg_new" / "prt.json", ChangeKind::Create));
        write(root / "part" / "msg_3" / "prt_2.json", "{}");
        const fs::path marker = root / "part" / "msg_new" / "prt_2.json";
        write(marker, "{}");
        ASSERT_TRUE(c.wait_has(marker, ChangeKind::Create));
        EXPECT_FALSE(c.any_for(root / "part" / "msg_3" / "prt_2.json")) << "a quiet folder reports nothing by itself";
        (*svc)->look_hint()(root / "part" / "msg_3");
        EXPECT_TRUE(c.wait_has(root / "part" / "msg_3" / "prt_2.json", ChangeKind::Create));
        EXPECT_TRUE(c.has(root / "part" / "msg_3" / "prt.json", ChangeKind::Create));
        // Watched again: its next write is seen as one.
        std::ofstream(root / "part" / "msg_3" / "prt_2.json", std::ios::app) << " ";
        EXPECT_TRUE(c.wait_has(root / "part" / "msg_3" / "prt_2.json", ChangeKind::Modify, ModifyKind::Data));
        // A hint wakes a folder the tree follows, never one behind a link it
        // does not.
        (*svc)->look_hint()(root / "part" / "own");
        (*svc)->look_hint()(root / "part" / "msg_7");
        EXPECT_TRUE(c.wait_has(root / "part" / "msg_7" / "prt.json", ChangeKind::Create));
        const fs::path later = root / "part" / "msg_new" / "prt_3.json";
        write(later, "{}");
        ASSERT_TRUE(c.wait_has(later, ChangeKind::Create));
        for (const auto& s : c.seen)
            EXPECT_EQ(s.path.native().find((root / "part" / "own" / "").native()), std::string::npos) << s.path;

        // A quiet folder removed and made again is a new folder: watched.
        fs::remove_all(root / "part" / "msg_5");
        write(root / "part" / "msg_5" / "again.json", "{}");
        EXPECT_TRUE(c.wait_has(root / "part" / "msg_5" / "again.json", ChangeKind::Create));
        if (!k.aged) {
            std::ofstream(root / "part" / "msg_5" / "again.json", std::ios::app) << " ";
            EXPECT_TRUE(c.wait_has(root / "part" / "msg_5" / "again.json", ChangeKind::Modify, ModifyKind::Data));
        }
        c.drain();
        EXPECT_EQ(c.errors,
                  std::vector<std::string>{std::string(kLinkSkippedPrefix) + "it leads into the program's own folder\")"});
    }
}

// Past the watch budget a folder is polled; one that stays the same is
// listed less and less often, and after a change at the next pass again.
TEST(InotifyService, AnUnchangedPolledFolderIsListedLessOften) {
    TempHome home;
    const fs::path root = home.path() / "tree";
    const fs::path still = root / "still";
    write(still / "old.json", "1");
    auto [tx, rx] = make_channel();
    InotifyOptions options;
    options.max_watches = 0;
    std::mutex mu;
    std::vector<fs::path> looks;
    options.on_look = [&](const fs::path& p) {
        std::lock_guard lk(mu);
        looks.push_back(p);
    };
    // Passes (root checks) between one listing of `still` and the next.
    auto gaps = [&] {
        std::lock_guard lk(mu);
        std::vector<int> at, out;
        int pass = 0;
        for (const auto& p : looks) {
            if (p == root) ++pass;
            if (p == still) at.push_back(pass);
        }
        for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
        return out;
    };
    auto svc = make_inotify_service(tx.handler(), options);
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
    Collector c(std::move(rx));
    EXPECT_TRUE(wait_until([&] { auto g = gaps(); return !g.empty() && g.back() >= 4; }, std::chrono::seconds(60)));
    // A change in the backed-off folder is reported, and it is listed at
    // every pass again.
    const std::size_t before = gaps().size();
    write(still / "new.json", "1");
    EXPECT_TRUE(c.wait_has(still / "new.json", ChangeKind::Create));
    EXPECT_TRUE(wait_until([&] {
        auto g = gaps();
        return std::find(g.begin() + static_cast<std::ptrdiff_t>(std::min(before, g.size())), g.end(), 1) != g.end();
    }));
}

// What a watch of the tree cannot see: a write through a file's other
// name, or to what a link leads to. Links to folders are watched at what
// they lead to, under the link's path; those that lead nowhere, back up
// the tree or into the program's own folder are skipped, each said once.
TEST(InotifyService, FollowsLinksAndFilesWrittenThroughTheirOtherName) {
    TempHome home;
    const fs::path root = home.path() / "tree";
    const fs::path elsewhere = home.path() / "elsewhere";
    write(root / "p" / "late.jsonl", "1\n");
    write(elsewhere / "linked.jsonl", "1\n");
    fs::create_symlink(elsewhere / "linked.jsonl", root / "p" / "linked.jsonl");
    write(root / "p" / "hard.jsonl", "1\n");
    fs::create_hard_link(root / "p" / "hard.jsonl", elsewhere / "hard-other.jsonl");
    write(elsewhere / "day" / "old.jsonl", "1\n");
    fs::create_symlink(elsewhere / "day", root / "day");
    fs::create_symlink(root, root / "p" / "loop");
    fs::create_symlink(home.path() / "nowhere", root / "dangling");
    fs::create_directories(home.korvel() / "cache");
    fs::create_symlink(home.korvel() / "cache", root / "own");

    auto [tx, rx] = make_channel();
    auto svc = make_inotify_service(tx.handler());
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
    Collector c(std::move(rx));

    // Made while watched: a hard link of a file there (the kernel tells its
    // folder's watch nothing of a new name: the next write through the tree
    // shows it), a link to a folder.
    fs::create_hard_link(root / "p" / "late.jsonl", elsewhere / "late-other.jsonl");
    append_file(root / "p" / "late.jsonl", "2\n");
    ASSERT_TRUE(c.wait_has(root / "p" / "late.jsonl", ChangeKind::Modify));
    c.seen.clear();
    write(elsewhere / "later" / "a.jsonl", "1\n");
    fs::create_symlink(elsewhere / "later", root / "later");
    ASSERT_TRUE(c.wait_has(root / "later" / "a.jsonl", ChangeKind::Create));

    struct Case {
        const char* what;
        fs::path written;   // where the tool writes
        fs::path reported;  // the path in the tree
        ChangeKind kind;
    } cases[] = {
        {"a linked file", elsewhere / "linked.jsonl", root / "p" / "linked.jsonl", ChangeKind::Modify},
        {"a hard link", elsewhere / "hard-other.jsonl", root / "p" / "hard.jsonl", ChangeKind::Modify},
        {"a hard link made later", elsewhere / "late-other.jsonl", root / "p" / "late.jsonl", ChangeKind::Modify},
        {"a file in a linked folder", elsewhere / "day" / "old.jsonl", root / "day" / "old.jsonl", ChangeKind::Modify},
        {"a new file in a linked folder", elsewhere / "day" / "new.jsonl", root / "day" / "new.jsonl",
         ChangeKind::Create},
        {"a file in a folder linked later", elsewhere / "later" / "b.jsonl", root / "later" / "b.jsonl",
         ChangeKind::Create},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        append_file(k.written, "more\n");
        EXPECT_TRUE(c.wait_has(k.reported, k.kind));
    }
    // Nothing through the links skipped.
    write(home.korvel() / "cache" / "x.jsonl", "1\n");
    const fs::path marker = root / "p" / "marker.jsonl";
    write(marker, "1");
    ASSERT_TRUE(c.wait_has(marker, ChangeKind::Create));
    c.drain();
    for (const auto& s : c.seen) {
        EXPECT_EQ(s.path.native().find((root / "own" / "").native()), std::string::npos) << s.path;
        EXPECT_EQ(s.path.native().find((root / "p" / "loop" / "").native()), std::string::npos) << s.path;
    }
    std::vector<std::string> skipped;
    for (const auto& e : c.errors)
        if (e.starts_with(kLinkSkippedPrefix)) skipped.push_back(e);
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           std::string(kLinkSkippedPrefix) + "it leads back up its own tree\")",
                           std::string(kLinkSkippedPrefix) + "it leads into the program's own folder\")",
                           std::string(kLinkSkippedPrefix) + "it leads nowhere\")",
                       }));
    // The status names one while any is there.
    auto left_out = (*svc)->not_followed();
    ASSERT_TRUE(left_out);
    EXPECT_NE(left_out->find(" (it leads"), std::string::npos) << *left_out;
    for (const char* link : {"dangling", "own", "p/loop"}) fs::remove(root / link);
    EXPECT_FALSE((*svc)->not_followed());
}

// A file given another name while watched (a hard link made outside the
// tree, the tool then writing through that name) tells no watch of the
// tree: the kernel says nothing of a new name to the file's folder, and a
// write through it only to the other folder. The slow sweep of the watched
// folders finds it, also far down a folder larger than one pass sweeps,
// and from then on each write through the other name is reported. Folders
// that gave their watch back are not swept, nor, until something is made
// in it, one that holds folders only: a quiet history costs nothing.
TEST(InotifyService, FindsAFileGivenAnotherNameWhileWatched) {
    TempHome home;
    const fs::path root = home.path() / "tree";
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write(root / "p" / "late.jsonl", "1\n");
    for (int i = 0; i < 2500; ++i) write(root / "big" / ("f" + std::to_string(i) + ".json"), "{}");
    // The one the sweep reaches last in its folder.
    fs::path last;
    for (const auto& e : fs::directory_iterator(root / "big")) last = e.path();
    const fs::path quiet = root / "part" / "msg_0";
    write(quiet / "prt.json", "{}");
    const fs::path folders = root / "folders";
    fs::create_directories(folders / "sub");
    timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& d : {quiet, folders / "sub", folders}) ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), old, 0), 0);

    auto [tx, rx] = make_channel();
    InotifyOptions options;
    options.release_quiet = std::chrono::minutes(10);
    options.may_release = [&](const fs::path& dir) { return dir.parent_path() == root / "part"; };
    Looks looks;
    options.on_look = looks.recorder();
    auto looked = [&](const fs::path& p) { return looks.count(p); };
    auto svc = make_inotify_service(tx.handler(), options);
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->watch(root, Recursion::Recursive));
    Collector c(std::move(rx));

    struct Case {
        const char* what;
        fs::path file, other;
    } cases[] = {
        {"a file", root / "p" / "late.jsonl", elsewhere / "late-other.jsonl"},
        {"the last file of a large folder", last, elsewhere / "big-other.json"},
    };
    const fs::path quiet_other = elsewhere / "quiet-other.json";
    fs::create_hard_link(quiet / "prt.json", quiet_other);
    for (const auto& k : cases) fs::create_hard_link(k.file, k.other);
    for (const auto& k : cases) append_file(k.other, "2\n");
    append_file(quiet_other, " ");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_TRUE(c.wait_has(k.file, ChangeKind::Modify, ModifyKind::Data, std::chrono::seconds(120)));
    }
    // Found, it is looked at: each later write through the other name is seen.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.seen.clear();
        append_file(k.other, "3\n");
        EXPECT_TRUE(c.wait_has(k.file, ChangeKind::Modify, ModifyKind::Data));
    }
    // Two rounds went by (each lists the folder of files, after the one of
    // folders): the quiet folder was never swept, the one of folders once.
    EXPECT_TRUE(wait_until([&] { return looked(root / "p") >= 2; }, std::chrono::seconds(120)));
    EXPECT_EQ(looked(quiet), 0) << "a quiet folder was swept";
    EXPECT_FALSE(c.any_for(quiet / "prt.json"));
    EXPECT_EQ(looked(folders), 1);
    // A file made there is swept again.
    write(folders / "new.json", "{}");
    ASSERT_TRUE(c.wait_has(folders / "new.json", ChangeKind::Modify, ModifyKind::Data));
    c.seen.clear();
    fs::create_hard_link(folders / "new.json", elsewhere / "new-other.json");
    append_file(elsewhere / "new-other.json", " ");
    EXPECT_TRUE(c.wait_has(folders / "new.json", ChangeKind::Modify, ModifyKind::Data, std::chrono::seconds(120)));
    EXPECT_GE(looked(folders), 2);
    c.drain();
    EXPECT_TRUE(c.errors.empty());
}
