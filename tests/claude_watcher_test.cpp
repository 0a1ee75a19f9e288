/*
 * Runs a ClaudeWatcher inside the test process over a temporary projects folder and checks which
 * session events it publishes, what it logs and what status it gives. ClaudeFixture supplies home,
 * bus and queue; where events matter, a test subscribes before it starts the watcher, so that no
 * early event is missed. Files written afterwards come back as events through BusProbe or a direct
 * subscription. To show that something is not published, a test writes a marker file later, waits
 * for its event and then looks through what was seen.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

#include "providers/claude_code/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using korvel::providers::claude_code::ClaudeWatcher;

namespace {

// Members are built in the order declared, and the paths are derived from home, so it has to stay
// first. The tests hold the watcher in a variable declared after the fixture, so it is destroyed
// before the bus and the home.
struct ClaudeFixture {
    TempHome home;
    fs::path claude = home.path() / ".claude";
    fs::path projects = claude / "projects";
    events::EventBus bus{1000};
    std::shared_ptr<upload_queue::UploadQueue> queue = std::make_shared<upload_queue::UploadQueue>();

    Result<std::unique_ptr<ClaudeWatcher>> start(std::vector<std::string> args = {}) {
        return ClaudeWatcher::create(args, queue, bus);
    }
};

std::string bytes(std::size_t n) { return std::string(n, 'x'); }

}  // namespace

TEST(ClaudeWatcher, ConstructionRefusesBadSettingsWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(ClaudeFixture&)> prepare;
        std::vector<std::string> args;
        std::string expected;  // exact, or prefix when ending in ": "
    };
    const std::vector<Case> cases = {
        {"no settings", [](ClaudeFixture&) {}, {}, "Claude Code provider is not enabled"},
        {"empty home", [](ClaudeFixture&) { enable_provider("claude-code", ""); }, {},
         "Claude Code home directory does not exist: "},
        {"selection outside the argument",
         [](ClaudeFixture& f) {
             // The settings select "a" and the argument asks for "b": what is watched must be in
             // both, so nothing is left.
             fs::create_directories(f.projects / "a");
             enable_provider("claude-code", "~/.claude", "SELECTED", {"a"});
         },
         {"b"},
         "No valid projects selected for watching"},
        {"lower-case all is a selection",
         [](ClaudeFixture& f) {
             // With "all" taken as a selection and its list empty, the argument "a" matches
             // nothing although its folder exists.
             fs::create_directories(f.projects / "a");
             enable_provider("claude-code", "~/.claude", "all", {});
         },
         {"a"},
         "No valid projects selected for watching"},
        {"malformed settings",
         [](ClaudeFixture& f) {
             write_file(f.home.korvel() / "providers" / "claude-code.json", "{not json");
         },
         {},
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        // A new home for each case keeps the settings of the one before from leaking in.
        ClaudeFixture f;
        c.prepare(f);
        auto w = f.start(c.args);
        ASSERT_FALSE(w) << c.name;
        // The missing-home text also ends in ": " but is the entire message in its case, so it is
        // taken out of the prefix rule and compared whole.
        if (c.expected.ends_with(": ") && c.expected != "Claude Code home directory does not exist: ")
            EXPECT_TRUE(w.error().starts_with(c.expected)) << c.name << ": " << w.error();
        else
            EXPECT_EQ(w.error(), c.expected) << c.name;
    }
}

TEST(ClaudeWatcher, PublishesEveryChangeAndLogsNewAndSignificantGrowth) {
    ClaudeFixture f;
    fs::path file = f.projects / "proj" / "s1.jsonl";
    write_file(file, "{}\n");
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();

    auto wait_size = [&](std::uint64_t size) {
        return probe.wait_for([&](const auto& v) {
            return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.file_size == size; });
        });
    };
    // The file starts at 3 bytes and goes to 13, 1036, 2060, 2560, 100 and 1124. Growing by 1023
    // or 500 logs no change line, growing by 1024 does. The sizes all differ, so a wait for one
    // cannot be met by an earlier event.
    std::uint64_t size = 3;
    // Waiting for the new size before the next write keeps two writes from merging into one event.
    auto grow = [&](std::size_t n) {
        append_file(file, bytes(n));
        size += n;
        return wait_size(size);
    };
    ASSERT_TRUE(grow(10));  // an old file's first change counts as new
    ASSERT_TRUE(grow(1023));
    ASSERT_TRUE(grow(1024));
    ASSERT_TRUE(grow(500));
    // The shrink is published but not logged, and it sets a new base: 1124 is 1024 more than 100,
    // while measured against 2560 the last write would be no growth at all.
    std::filesystem::resize_file(file, 100);
    size = 100;
    ASSERT_TRUE(wait_size(100));
    ASSERT_TRUE(grow(1024));  // measured from the shrunk size

    const auto& e = probe.seen.front();
    EXPECT_EQ(e.session_id, "s1");
    EXPECT_EQ(e.project_name, "proj");
    EXPECT_EQ(e.file_path, file);
    EXPECT_EQ(probe.providers.front(), "claude-code");

    auto lines = log_lines("claude-code");
    EXPECT_EQ(count_lines(lines, "INFO 🆕 New Claude Code session detected: s1"), 1u);
    std::vector<std::string> changed;
    for (const auto& l : lines)
        if (l.rfind("INFO 📝", 0) == 0) changed.push_back(l);
    // Compared as a whole list, so an extra line, for 1036 or 2560 say, fails just as a missing
    // one does.
    EXPECT_EQ(changed, (std::vector<std::string>{"INFO 📝 Claude Code session changed: s1 (size: 2060 bytes)",
                                                 "INFO 📝 Claude Code session changed: s1 (size: 1124 bytes)"}));
    EXPECT_TRUE(has_line_starting(lines, "INFO 📁 Monitoring 1 Claude Code projects: proj"));
    EXPECT_EQ(count_lines(lines, "INFO 📂 Watching Claude Code project: " + (f.projects / "proj").string()), 1u);
}

TEST(ClaudeWatcher, OnlySessionFilesInsideProjectsArePublished) {
    ClaudeFixture f;
    fs::create_directories(f.projects / "proj");
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();

    // Four files to be passed over: a dot file, an upper-case ending, a further suffix, and one
    // directly under projects, which belongs to no project.
    write_file(f.projects / "proj" / ".hidden.jsonl", "{}\n");
    write_file(f.projects / "proj" / "upper.JSONL", "{}\n");
    write_file(f.projects / "proj" / "partial.jsonl.tmp", "{}\n");
    write_file(f.projects / "top.jsonl", "{}\n");
    // A subfolder still counts as part of its project: "deep" is reported under "proj", not "sub".
    write_file(f.projects / "proj" / "sub" / "deep.jsonl", "{}\n");
    write_file(f.projects / "proj" / "marker.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("marker"));
    // Waited for by itself, since its folder is new and its event may come after the marker's.
    ASSERT_TRUE(probe.wait_for_session("deep"));
    for (const auto& e : probe.seen) {
        EXPECT_TRUE(e.session_id == "marker" || e.session_id == "deep") << e.session_id;
        EXPECT_EQ(e.project_name, "proj");
    }
}

TEST(ClaudeWatcher, RenamesAndRemovalsNeverPublishAVanishedPath) {
    ClaudeFixture f;
    // Has content, so that an event with size 0 would give away a path looked at after it was
    // gone.
    write_file(f.projects / "proj" / "old.jsonl", "{\"a\":1}\n");
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();

    // The rename must show up as the new name alone, as there is no file behind the old one any
    // more.
    fs::rename(f.projects / "proj" / "old.jsonl", f.projects / "proj" / "new.jsonl");
    ASSERT_TRUE(probe.wait_for_session("new"));
    fs::remove(f.projects / "proj" / "new.jsonl");
    write_file(f.projects / "proj" / "marker.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("marker"));
    EXPECT_EQ(probe.count("old"), 0u);
    for (const auto& e : probe.seen)
        if (e.session_id == "new") {
            EXPECT_GT(e.file_size, 0u) << "the renamed file keeps its content";
        }
}

TEST(ClaudeWatcher, FollowsProjectDirectoriesCreatedWhileRunningInAllMode) {
    ClaudeFixture f;
    fs::create_directories(f.projects);
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(has_line_starting(log_lines("claude-code"), "INFO 📁 Monitoring 0 Claude Code projects: "));

    // Folder and file are made one right after the other, so the file may exist before the new
    // folder is watched; it must be found even so.
    write_file(f.projects / "born-later" / "fresh.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("fresh"));
    EXPECT_EQ(probe.seen.front().project_name, "born-later");
}

// A selected project the tool has not made yet is waited for, and followed
// once it is there.
TEST(ClaudeWatcher, SelectionFollowsOnlySelectedProjectsAndWaitsForOnesNotMadeYet) {
    ClaudeFixture f;
    fs::create_directories(f.projects / "a");
    fs::create_directories(f.projects / "b");
    enable_provider("claude-code", "~/.claude", "SELECTED", {"a", "missing", "b"});
    BusProbe probe(f.bus);
    // A project is watched when both settings and argument name it: "b" is not in the argument and
    // falls out, leaving "a" and "missing". The log lists them in that order, not the argument's.
    auto w = f.start({"missing", "a"});
    ASSERT_TRUE(w) << w.error();

    auto lines = log_lines("claude-code");
    EXPECT_EQ(count_lines(lines, "INFO 📁 Monitoring 2 Claude Code projects: a, missing"), 1u);
    EXPECT_EQ(count_lines(lines, "INFO 📂 Waiting for " + (f.projects / "missing").string() +
                                     " to be created; recording starts when it is"),
              1u);
    // "a" is recorded meanwhile: running, and waiting for the other.
    auto status = (*w)->get_status();
    EXPECT_TRUE(status.is_running);
    EXPECT_EQ(status.waiting_for, (f.projects / "missing").string());

    write_file(f.projects / "b" / "unselected.jsonl", "{}\n");
    write_file(f.projects / "a" / "selected.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("selected"));
    write_file(f.projects / "missing" / "born.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("born"));
    EXPECT_TRUE(wait_until([&] { return (*w)->get_status().is_running; }));
    EXPECT_EQ((*w)->get_status().waiting_for, std::nullopt);
    // One more change in a followed project, after the unselected write.
    write_file(f.projects / "a" / "marker.jsonl", "{}\n");
    // Gives the earlier write in "b" time to come through before its absence is checked.
    ASSERT_TRUE(probe.wait_for_session("marker"));
    EXPECT_EQ(probe.count("unselected"), 0u);
}

TEST(ClaudeWatcher, AStemThatIsNotUtf8IsSkippedWithAWarning) {
    ClaudeFixture f;
    fs::create_directories(f.projects / "proj");
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();
    // The byte FF occurs nowhere in valid UTF-8, so this stem cannot serve as a session id.
    write_file(f.projects / "proj" / "bad\xff.jsonl", "{}\n");
    write_file(f.projects / "proj" / "marker.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("marker"));
    EXPECT_EQ(probe.count("unknown"), 0u);
    // The marker's events must be the only ones: the bad file is not published under a replacement
    // id either.
    EXPECT_EQ(probe.seen.size(), probe.count("marker"));
    ASSERT_TRUE(wait_until([] {
        return has_line_starting(log_lines("claude-code"), "WARN ⚠ Skipping session file without a readable session id");
    }));
}

TEST(ClaudeWatcher, StopThenDestructionLogsInOrderAndStatusFollowsTheFlag) {
    ClaudeFixture f;
    fs::create_directories(f.projects / "proj");
    enable_provider("claude-code", "~/.claude");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();
    // Let the processor reach its wait on the channel.
    write_file(f.projects / "proj" / "s.jsonl", "{}\n");
    ASSERT_TRUE(probe.wait_for_session("s"));
    EXPECT_TRUE((*w)->get_status().is_running);
    EXPECT_EQ((*w)->provider_id(), "claude-code");
    (*w)->stop();
    // After stop() the status equals a default-made one, while the watcher object still exists.
    EXPECT_EQ((*w)->get_status(), providers::WatcherStatus{});
    // The stop ends the processor's wait at once: its end line comes before
    // the destruction's stop line, and no channel line comes at all.
    ASSERT_TRUE(wait_until([] { return has_line_starting(log_lines("claude-code"), "INFO 🛑 Claude Code file monitoring stopped"); }));
    // Resets the pointer held in the result, which destroys the watcher; its destructor logs a
    // stop line of its own although stop() has already run.
    w->reset();
    std::vector<std::string> tail;
    // Takes in lines that mention the channel as well, so that one of them would break the
    // comparison below.
    for (const auto& l : log_lines("claude-code"))
        if (l.find("🛑") != std::string::npos || l.find("channel") != std::string::npos) tail.push_back(l);
    EXPECT_EQ(tail, (std::vector<std::string>{"INFO 🛑 Stopping Claude Code file monitoring",
                                              "INFO 🛑 Claude Code file monitoring stopped",
                                              "INFO 🛑 Stopping Claude Code file monitoring"}));
}

TEST(ClaudeWatcher, ABurstNeverOverrunsASlowSubscriber) {
    ClaudeFixture f;
    // Replaced before the subscription and the watcher are made, since both must use this smaller
    // bus. With 200 files against 16, the slow reader would miss events if the watcher did not
    // hold back.
    f.bus = events::EventBus(16);
    for (int p = 0; p < 4; ++p) fs::create_directories(f.projects / ("p" + std::to_string(p)));
    enable_provider("claude-code", "~/.claude");
    auto rx = f.bus.subscribe();
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();

    const int n = 200;
    for (int i = 0; i < n; ++i)
        write_file(f.projects / ("p" + std::to_string(i % 4)) / ("b" + std::to_string(i) + ".jsonl"), "{}\n");

    // A subscriber far slower than the watcher, like a busy store.
    std::set<std::string> ids;
    std::uint64_t lagged = 0;
    ASSERT_TRUE(wait_until([&] {
        auto r = rx.try_recv();
        // A set, because a file may be published more than once; the wait ends when 200 different
        // ids have come.
        if (auto* ev = std::get_if<events::SessionEvent>(&r)) ids.insert(std::get<events::SessionUpdated>(ev->payload).session_id);
        // Adds up the events this subscriber missed. The sum has to be 0 as well, since complete
        // ids alone could hide a lost repeat.
        if (auto* l = std::get_if<Lagged>(&r)) lagged += l->missed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return static_cast<int>(ids.size()) == n;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(lagged, 0u);
}
