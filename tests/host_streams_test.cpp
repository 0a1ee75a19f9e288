// The headless host as a process among others: one copy per home, and
// standard streams whose readers go away.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <map>

#include "test_support.hpp"
#include "util/instance_lock.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

bool answers(Headless& h) { return h.request("load_config_command").value("ok", false); }

// As rm -rf meets it while the host writes there: a file made or gone
// meanwhile fails one pass, and the next one goes on.
void remove_all_while_written(const fs::path& dir) {
    std::error_code ec;
    for (int pass = 0; pass < 1000; ++pass) {
        fs::remove_all(dir, ec);
        if (!ec) return;
    }
    ADD_FAILURE() << "could not remove " << dir << ": " << ec.message();
}

std::size_t recorded(Headless& h, const std::string& session_id) {
    auto a = h.request("execute_sql", ojson{{"sql", "SELECT session_id FROM agent_sessions WHERE session_id = ?"},
                                            {"params", ojson::array({session_id})}});
    return a.value("ok", false) ? a["value"].size() : 0;
}

}  // namespace

TEST(OneCopyPerHome, ASecondHostRefusesAtOnceAndACrashedOneBlocksNothing) {
    TempHome home;
    Headless first(home.path());
    ASSERT_TRUE(answers(first)) << first.stderr_text();

    Headless second(home.path());
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1);
    EXPECT_NE(second.stderr_text().find(instance::already_running_text(home.korvel())), std::string::npos)
        << second.stderr_text();
    // The first went on as before.
    EXPECT_TRUE(answers(first));

    // A copy killed outright leaves its lock file, not its lock.
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    ASSERT_EQ(first.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(home.korvel() / "instance.lock"));
    Headless third(home.path());
    EXPECT_TRUE(answers(third)) << third.stderr_text();
    third.close_stdin();
    EXPECT_EQ(third.wait_exit(), 0);

    // Another home is another copy's.
    TempHome other;
    Headless beside(other.path());
    EXPECT_TRUE(answers(beside)) << beside.stderr_text();
}

// Whatever sits at ~/.korvel/instance.lock, a second host on the home is
// refused, and nothing is written where a link there leads. The hosts run
// without root's power over file modes, as a user's copy does.
TEST(OneCopyPerHome, ASecondHostIsRefusedWhateverSitsAtTheLockFilesPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& korvel, const fs::path& elsewhere)> prepare;
    };
    const Case cases[] = {
        {"nothing yet: the first host makes a plain file", [](const fs::path&, const fs::path&) {}},
        {"a directory", [](const fs::path& k, const fs::path&) { fs::create_directory(k / "instance.lock"); }},
        {"a link to a file elsewhere",
         [](const fs::path& k, const fs::path& e) {
             write_file(e / "theirs", "not Korvel's\n");
             fs::create_symlink(e / "theirs", k / "instance.lock");
         }},
        {"a dangling link", [](const fs::path& k, const fs::path& e) { fs::create_symlink(e / "gone", k / "instance.lock"); }},
        {"a read-only file (0400)",
         [](const fs::path& k, const fs::path&) {
             write_file(k / "instance.lock", "");
             fs::permissions(k / "instance.lock", fs::perms::owner_read);
         }},
        {"~/.korvel read-only (0555), no lock file yet",
         [](const fs::path& k, const fs::path&) {
             fs::create_directories(k / "logs");
             fs::permissions(k, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         }},
    };
    auto listing = [](const fs::path& dir) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::create_directories(home.korvel());
        const fs::path elsewhere = home.path() / "elsewhere";
        fs::create_directories(elsewhere);
        struct Writable {  // so that the home can be removed
            fs::path dir;
            ~Writable() { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }
        } restore{home.korvel()};
        c.prepare(home.korvel(), elsewhere);
        const auto before = listing(elsewhere);

        Headless first(home.path(), {}, true);
        ASSERT_TRUE(answers(first)) << first.stderr_text();
        Headless second(home.path(), {}, true);
        EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1) << second.stderr_text();
        EXPECT_NE(second.stderr_text().find(instance::already_running_text(home.korvel())), std::string::npos)
            << second.stderr_text();
        EXPECT_TRUE(answers(first));
        EXPECT_EQ(listing(elsewhere), before);
    }
}

// ~/.korvel removed while a host runs (all of it, or its lock file alone):
// the host makes its folders again, owner only, and locks the new one, so a
// second host started then is refused as before.
TEST(OneCopyPerHome, AHomeFolderRemovedWhileTheHostRunsIsMadeAndLockedAgain) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> remove;
        bool made_by_host;
    } cases[] = {
        {"~/.korvel", [](const fs::path& k) { remove_all_while_written(k); }, true},
        {"~/.korvel replaced", [](const fs::path& k) {
             remove_all_while_written(k);
             fs::create_directories(k);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        Headless first(home.path());
        ASSERT_TRUE(answers(first)) << first.stderr_text();
        c.remove(home.korvel());
        const fs::path lock_file = home.korvel() / "instance.lock";
        ASSERT_TRUE(wait_until([&] {
            std::error_code ec;
            return fs::is_directory(home.korvel() / "providers", ec) && fs::is_directory(home.korvel() / "logs", ec) &&
                   fs::file_size(lock_file, ec) > 0 && !ec;
        }));
        if (c.made_by_host) {
            EXPECT_EQ(fs::status(home.korvel()).permissions() & fs::perms::all, fs::perms::owner_all);
        }

        Headless second(home.path());
        EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1) << second.stderr_text();
        EXPECT_NE(second.stderr_text().find(instance::already_running_text(home.korvel())), std::string::npos)
            << second.stderr_text();
        EXPECT_TRUE(answers(first));
    }
}

TEST(OneCopyPerHome, TheLockIsHeldUntilItsHolderGoes) {
    TempHome home;
    fs::create_directories(home.korvel());
    {
        auto held = instance::InstanceLock::acquire(home.korvel());
        ASSERT_TRUE(held) << held.error();
        auto again = instance::InstanceLock::acquire(home.korvel());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.code(), ErrorCode::Busy);
        EXPECT_EQ(again.error(), instance::already_running_text(home.korvel()));
        // Nobody listens for a raise: the second launch is told so.
        EXPECT_FALSE(instance::request_raise(home.korvel()));
        auto fifo = instance::open_raise_fifo(*held);
        ASSERT_TRUE(fifo) << fifo.error();
        EXPECT_TRUE(instance::request_raise(home.korvel()));
        char byte = 0;
        EXPECT_EQ(::read(fifo->read.get(), &byte, 1), 1);
    }
    EXPECT_TRUE(instance::InstanceLock::acquire(home.korvel()));
}

// A copy started in the moment ~/.korvel is gone, before the holder makes
// it again, meets the holder's lock on the home above it.
TEST(OneCopyPerHome, ACopyStartedWhileTheHomeFolderIsGoneIsRefused) {
    TempHome home;
    fs::create_directories(home.korvel());
    auto held = instance::InstanceLock::acquire(home.korvel());
    ASSERT_TRUE(held) << held.error();
    fs::remove_all(home.korvel());
    fs::create_directories(home.korvel());
    auto second = instance::InstanceLock::acquire(home.korvel());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.code(), ErrorCode::Busy);
    auto renewed = held->renew();
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_TRUE(*renewed);
    auto third = instance::InstanceLock::acquire(home.korvel());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.code(), ErrorCode::Busy);
}

// A reader of standard output that goes away ends the host as a closed
// standard input does; one of standard error silences only the console.
TEST(HostStreams, AClosedOutputEndsTheHostInOrderAndAClosedErrorStreamChangesNothingElse) {
    struct Case {
        const char* name;
        bool close_stdout;
    };
    for (const Case& c : {Case{"standard output", true}, Case{"standard error", false}}) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::path cwd = home.path() / "work" / "alpha";
        fs::create_directories(cwd);
        fs::path projects = home.path() / ".claude" / "projects" / "-work-alpha";
        fs::create_directories(projects);
        enable_provider("claude-code", "~/.claude");
        Headless h(home.path());
        ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
            << h.stderr_text();

        if (c.close_stdout) {
            h.close_stdout_reader();
            // Nothing more is asked: the host notices by itself.
            EXPECT_EQ(h.wait_exit(std::chrono::seconds(20)), 0) << h.stderr_text();
            EXPECT_NE(read_file(home.korvel() / "logs" / "app.log").find("INFO korvel_headless: Standard output closed: stopping"),
                      std::string::npos);
            EXPECT_EQ(count_lines(log_lines("events"), "INFO Database handler gracefully shutting down"), 1u);
            continue;
        }
        h.close_stderr_reader();
        // Each session logs lines, which went to the console too.
        for (int i = 0; i < 3; ++i) {
            const std::string id = "5d3c2a10-0000-4000-8000-00000000000" + std::to_string(i);
            write_file(projects / (id + ".jsonl"),
                       R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
                           R"(","timestamp":"2025-03-09T10:00:00.000Z","message":{"role":"user","content":"hi"}})" "\n");
            ASSERT_TRUE(wait_until([&] { return recorded(h, id) == 1; })) << "session " << i;
        }
        EXPECT_TRUE(answers(h));
        h.close_stdin();
        EXPECT_EQ(h.wait_exit(), 0);
    }
}
