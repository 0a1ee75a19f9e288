// What every provider watcher shares: following a root that is replaced,
// ending quietly when told to stop, publishing a file again only when it
// changed.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "opencode_test_util.hpp"
#include "providers/claude_code/watcher.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "providers/opencode/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using korvel::providers::Watcher;
namespace fs_notify = korvel::fs_notify;

namespace {

using Started = Result<std::unique_ptr<Watcher>>;

template <class W>
Started as_watcher(Result<std::unique_ptr<W>> w) {
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<Watcher>(std::move(w).value());
}

// One provider: where its root is, how to start it, how to write a session
// into a (fresh) root. A session written gives the id it is published under,
// or "" when the id is not known beforehand.
struct Provider {
    const char* id;
    const char* home;  // as stored in the settings
    fs::path root_below_home;
    std::function<Started(const events::EventBus&)> start;
    std::function<std::string(const fs::path& root, const std::string& name)> write_session;
    // What the root holds before the watcher starts.
    std::function<void(const fs::path& root)> prepare = [](const fs::path& root) { fs::create_directories(root); };
};

std::string copilot_doc() {
    ojson entry = {{"type", "copilot"}, {"timestamp", "2026-12-01T09:15:00Z"}, {"id", "t0"}, {"text", "hello"}};
    return ojson{{"sessionId", "sess-1"},
                 {"startTime", "2026-12-01T09:15:00Z"},
                 {"chatMessages", ojson::array()},
                 {"timeline", ojson::array({entry})}}
        .dump();
}

std::string gemini_chat() {
    ojson msg = {{"id", "m"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"type", "user"}, {"content", "hi"}};
    return ojson{{"sessionId", "inside"}, {"projectHash", "h"}, {"startTime", "t"}, {"lastUpdated", "t"},
                 {"messages", ojson::array({msg})}}
        .dump();
}

std::string codex_id(const std::string& name) {
    // Twelve hex digits from the name keep ids apart.
    std::string tail = std::to_string(std::hash<std::string>{}(name) % 1000000000000ULL);
    return "0199a1b2-c3d4-7e5f-8a9b-" + std::string(12 - tail.size(), '0') + tail;
}

const std::vector<Provider>& providers_under_test() {
    static const std::vector<Provider> all = {
        {"claude-code", "~/.claude", ".claude/projects",
         [](const events::EventBus& bus) {
             return as_watcher(providers::claude_code::ClaudeWatcher::create({}, nullptr, bus));
         },
         [](const fs::path& root, const std::string& name) {
             write_file(root / "p1" / (name + ".jsonl"), "{}\n");
             return name;
         }},
        {"gemini-code", "~/.gemini", ".gemini/tmp",
         [](const events::EventBus& bus) {
             return as_watcher(providers::gemini_code::GeminiWatcher::create({}, nullptr, bus));
         },
         [](const fs::path& root, const std::string& name) {
             write_file(root / std::string(64, 'a') / "chats" / ("session-" + name + ".json"), gemini_chat());
             return "session-" + name;
         }},
        {"opencode", "~/.local/share/opencode", ".local/share/opencode/storage",
         [](const events::EventBus& bus) {
             return as_watcher(providers::opencode::OpenCodeWatcher::create({}, nullptr, bus));
         },
         [](const fs::path& root, const std::string& name) {
             OpenCodeTree tree(root);
             tree.project("prj", "/w/app");
             tree.session("prj", name);
             tree.message(name, name + "-m", "user", {{"created", 1700000000000}});
             tree.text_part(name + "-m", name + "-p", "hello", 1700000000000);
             return name;
         },
         // Its projects are listed at the start.
         [](const fs::path& root) { fs::create_directories(root / "project"); }},
        {"github-copilot", "~/.copilot", ".copilot/history-session-state",
         [](const events::EventBus& bus) {
             return as_watcher(providers::github_copilot::CopilotWatcher::create({}, nullptr, bus));
         },
         [](const fs::path& root, const std::string& name) {
             write_file(root / ("session_" + name + ".json"), copilot_doc());
             return std::string();  // published as a fresh snapshot id
         }},
        {"codex", "~/.codex", ".codex/sessions",
         [](const events::EventBus& bus) {
             return as_watcher(providers::codex::CodexWatcher::create(
                 {}, nullptr, bus, nullptr, {std::chrono::milliseconds(40), true}));
         },
         [](const fs::path& root, const std::string& name) {
             const std::string id = codex_id(name);
             write_file(root / "2025" / "03" / "09" / ("rollout-2025-03-09T10-00-00-" + id + ".jsonl"),
                        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\",\"cwd\":\"/w/app\"}}\n");
             return id;
         }},
    };
    return all;
}

// Waits for a session written by Provider::write_session.
bool wait_published(BusProbe& probe, const std::string& id, std::size_t seen_before) {
    if (!id.empty()) return probe.wait_for_session(id);
    return probe.wait_for([&](const auto& v) { return v.size() > seen_before; });
}

// A provider's watcher started in a fresh home, its root prepared.
struct StartedWatcher {
    explicit StartedWatcher(const Provider& p)
        : root(home.path() / p.root_below_home), w([&] {
              p.prepare(root);
              enable_provider(p.id, p.home);
              return p.start(bus);
          }()) {}
    TempHome home;
    fs::path root;
    events::EventBus bus{1000};
    BusProbe probe{bus};
    Started w;
};

bool wait_log(const std::string& provider, const std::string& line) {
    return wait_until([&] { return count_lines(log_lines(provider), line) > 0; });
}

}  // namespace

class ProviderWatchers : public ::testing::TestWithParam<std::size_t> {
protected:
    const Provider& provider() const { return providers_under_test().at(GetParam()); }
};

TEST_P(ProviderWatchers, FollowTheirRootAgainWhenItIsReplaced) {
    const Provider& p = provider();
    enum class Replace { AtOnce, AfterItWasMissed, ByAFileAndBack };
    const std::vector<std::pair<Replace, const char*>> ways = {
        {Replace::AtOnce, "removed and re-created at once"},
        {Replace::AfterItWasMissed, "removed, missed, re-created"},
        {Replace::ByAFileAndBack, "replaced by a file and back"},
    };
    for (const auto& [how, what] : ways) {
        SCOPED_TRACE(what);
        StartedWatcher started(p);
        const fs::path& root = started.root;
        BusProbe& probe = started.probe;
        auto& w = started.w;
        ASSERT_TRUE(w) << w.error();

        // Followed before: a first session is published.
        std::size_t before = probe.seen.size();
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "first"), before));

        const std::string gone = "WARN ⚠ Watched directory is gone, waiting for it to come back: " + root.string();
        const std::string back = "INFO 📂 Watched directory is back, following it again: " + root.string();
        fs::remove_all(root);
        if (how == Replace::AfterItWasMissed) {
            ASSERT_TRUE(wait_log(p.id, gone));
        }
        if (how == Replace::ByAFileAndBack) {
            write_file(root, "not a directory");
            ASSERT_TRUE(wait_log(p.id, gone));
            fs::remove(root);
        }
        if (how != Replace::AtOnce) {
            EXPECT_FALSE((*w)->get_status().is_running) << "it cannot record now";
        }

        // The session is written together with the new tree, before the
        // watcher can have seen the tree: the rescan finds it.
        probe.drain();
        before = probe.seen.size();
        fs::create_directories(root);
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "second"), before));
        if (how != Replace::AtOnce) {
            EXPECT_TRUE(wait_log(p.id, back));
        }
        EXPECT_TRUE(wait_until([&] { return (*w)->get_status().is_running; }));

        // And later changes in the new tree are followed as before.
        probe.drain();
        before = probe.seen.size();
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "third"), before));
        // At once, a polling watcher may never find it missing.
        if (how == Replace::AtOnce) {
            EXPECT_LE(count_lines(log_lines(p.id), gone), 1u);
        } else {
            EXPECT_EQ(count_lines(log_lines(p.id), gone), 1u);
        }
    }
}

// Resetting a tool by moving its whole folder aside: the watched root is not
// touched, only its path now leads to another directory.
TEST_P(ProviderWatchers, FollowTheNewFolderWhenTheToolFolderIsMovedAside) {
    const Provider& p = provider();
    for (bool missed_first : {false, true}) {
        SCOPED_TRACE(missed_first ? "moved aside, missed, fresh folder" : "moved aside, fresh folder at once");
        TempHome home;
        const fs::path tool = home.path() / std::string(p.home).substr(2);
        const fs::path aside = tool.string() + ".old";
        const fs::path root = home.path() / p.root_below_home;
        p.prepare(root);
        enable_provider(p.id, p.home);
        events::EventBus bus{1000};
        BusProbe probe(bus);
        auto w = p.start(bus);
        ASSERT_TRUE(w) << w.error();
        std::size_t before = probe.seen.size();
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "first"), before));

        const std::string gone = "WARN ⚠ Watched directory is gone, waiting for it to come back: " + root.string();
        const std::string back = "INFO 📂 Watched directory is back, following it again: " + root.string();
        fs::rename(tool, aside);
        if (missed_first) {
            ASSERT_TRUE(wait_log(p.id, gone));
            EXPECT_FALSE((*w)->get_status().is_running) << "it cannot record now";
        }
        probe.drain();
        before = probe.seen.size();
        p.prepare(root);
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "second"), before));
        EXPECT_TRUE(wait_log(p.id, back));
        EXPECT_TRUE(wait_until([&] { return (*w)->get_status().is_running; }));

        // The new folder is followed, the old one no longer.
        const std::string old_id = p.write_session(aside / fs::relative(root, tool), "in-the-old-folder");
        probe.drain();
        before = probe.seen.size();
        ASSERT_TRUE(wait_published(probe, p.write_session(root, "third"), before));
        if (!old_id.empty()) {
            EXPECT_EQ(probe.count(old_id), 0u);
        }
        const auto lines = log_lines(p.id);
        EXPECT_EQ(count_lines(lines, gone), 1u);
        EXPECT_EQ(count_lines(lines, back), 1u);
    }
}

// Enabled before the tool has written anything: its folder is there, the
// one the watcher follows inside it not yet.
TEST_P(ProviderWatchers, WaitForTheirFolderAndRecordFromWhenTheToolMakesIt) {
    const Provider& p = provider();
    TempHome home;
    const fs::path tool = home.path() / std::string(p.home).substr(2);
    const fs::path root = home.path() / p.root_below_home;
    fs::create_directories(tool);
    enable_provider(p.id, p.home);
    events::EventBus bus{1000};
    BusProbe probe(bus);
    auto w = p.start(bus);
    ASSERT_TRUE(w) << w.error();
    auto status = (*w)->get_status();
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.waiting_for, root.string());
    EXPECT_EQ(providers::to_json(status)["waiting_for"], root.string());
    const std::string waiting = "INFO 📂 Waiting for " + root.string() + " to be created; recording starts when it is";
    EXPECT_EQ(count_lines(log_lines(p.id), waiting), 1u);

    // The tool makes its folder with a first session in it.
    std::size_t before = probe.seen.size();
    p.prepare(root);
    ASSERT_TRUE(wait_published(probe, p.write_session(root, "first"), before));
    EXPECT_TRUE(wait_until([&] { return (*w)->get_status().is_running; }));
    EXPECT_EQ((*w)->get_status().waiting_for, std::nullopt);
    probe.drain();
    before = probe.seen.size();
    ASSERT_TRUE(wait_published(probe, p.write_session(root, "second"), before));
    EXPECT_EQ(count_lines(log_lines(p.id), waiting), 1u);
}

TEST_P(ProviderWatchers, EndWithoutAnErrorWhenTheyAreToldToStop) {
    const Provider& p = provider();
    for (bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "stop, then destroy" : "destroyed while running");
        TempHome home;
        p.prepare(home.path() / p.root_below_home);
        enable_provider(p.id, p.home);
        events::EventBus bus{1000};
        auto w = p.start(bus);
        ASSERT_TRUE(w) << w.error();
        if (stop_first) (*w)->stop();
        w->reset();

        std::size_t errors = 0, ends = 0;
        for (const auto& l : log_lines(p.id)) {
            errors += l.starts_with("ERROR ");
            ends += l.ends_with(" file monitoring stopped");
        }
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(ends, 1u);
    }
}

// With the system's inotify watches spent (none left to this process), a
// watcher starts all the same, records by polling what did not fit,
// says so once in its log and in its status: no provider is left off.
TEST_P(ProviderWatchers, RecordPastTheWatchBudgetAndSaySo) {
    const Provider& p = provider();
    if (std::string(p.id) == "codex") GTEST_SKIP() << "polls without inotify";
    struct Env {
        explicit Env(const char* v) { ::setenv("KORVEL_TEST_WATCH_CAP", v, 1); }
        ~Env() { ::unsetenv("KORVEL_TEST_WATCH_CAP"); }
    };
    {
        Env env("0");
        TempHome home;
        const fs::path root = home.path() / p.root_below_home;
        p.prepare(root);
        enable_provider(p.id, p.home);
        events::EventBus bus{1000};
        BusProbe probe(bus);
        auto w = p.start(bus);
        ASSERT_TRUE(w) << w.error();
        for (const char* name : {"first", "second", "third"}) {
            probe.drain();
            std::size_t before = probe.seen.size();
            ASSERT_TRUE(wait_published(probe, p.write_session(root, name), before)) << name;
        }
        auto status = (*w)->get_status();
        EXPECT_TRUE(status.is_running);
        ASSERT_TRUE(status.polling);
        EXPECT_NE(status.polling->find("inotify watch limit reached"), std::string::npos) << *status.polling;
        EXPECT_EQ(providers::to_json(status)["polling"], *status.polling);
        std::size_t warned = 0;
        for (const auto& l : log_lines(p.id)) warned += l.starts_with("WARN ⚠ Out of inotify watches");
        EXPECT_EQ(warned, 1u);
    }
}

// A recorded session file given a second name while the watcher runs (a
// hard link made outside the tool's folder by a backup or sync tool), and
// the tool going on through that name: no watch of the tree is told, yet
// the session's next state is published (the watchers' slow sweep, or the
// polling one's pass).
TEST_P(ProviderWatchers, FollowAFileGivenAnotherNameWhileRunning) {
    const Provider& p = provider();
    StartedWatcher s(p);
    ASSERT_TRUE(s.w) << s.w.error();
    std::size_t before = s.probe.seen.size();
    const std::string id = p.write_session(s.root, "linked");
    ASSERT_TRUE(wait_published(s.probe, id, before));

    // The session's file, and what the tool writes in its place next.
    const std::string provider_id = p.id;
    fs::path file;
    std::string grown;
    if (provider_id == "claude-code" || provider_id == "codex") {
        for (const auto& e : fs::recursive_directory_iterator(s.root))
            if (e.is_regular_file()) file = e.path();
        grown = read_file(file) + "{}\n";
    } else if (provider_id == "gemini-code") {
        file = s.root / std::string(64, 'a') / "chats" / "session-linked.json";
        ojson chat = ojson::parse(read_file(file));
        chat["messages"].push_back(chat["messages"][0]);
        chat["messages"][1]["id"] = "m2";
        grown = chat.dump();
    } else if (provider_id == "github-copilot") {
        file = s.root / "session_linked.json";
        ojson doc = ojson::parse(read_file(file));
        doc["timeline"].push_back(doc["timeline"][0]);
        doc["timeline"][1]["id"] = "t1";
        doc["timeline"][1]["text"] = "and more";
        grown = doc.dump();
    } else {
        file = s.root / "part" / "linked-m" / "linked-p.json";
        ojson part = ojson::parse(read_file(file));
        part["text"] = "hello, and a good deal more";
        grown = part.dump();
    }
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    // Published before the link: what is published later comes from the
    // write through the other name.
    s.probe.drain();
    const std::uint64_t first_size = s.probe.seen.back().file_size;
    before = s.probe.seen.size();

    const fs::path other = s.home.path() / "backup" / "other-name";
    fs::create_directories(other.parent_path());
    fs::create_hard_link(file, other);
    write_file(other, grown);  // in place: both names keep the one file
    ASSERT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_TRUE(s.probe.wait_for(
        [&](const auto& seen) {
            return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(), [&](const auto& e) {
                return (id.empty() || e.session_id == id) && e.file_size != first_size;
            });
        },
        std::chrono::seconds(120)))
        << "nothing published after the write through " << other;
    EXPECT_TRUE((*s.w)->get_status().is_running);
}

INSTANTIATE_TEST_SUITE_P(EveryProvider, ProviderWatchers,
                         ::testing::Range<std::size_t>(0, providers_under_test().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name = providers_under_test().at(param.param).id;
                             std::erase(name, '-');
                             return name;
                         });

namespace {

// Claude's texts, with a wait that only a stop or a notification ends.
const providers::WatcherTexts kPatientTexts = [] {
    providers::WatcherTexts t = providers::claude_code::kClaudeTexts;
    t.receive_timeout = std::chrono::hours(24);
    return t;
}();

// A processor on a channel this test feeds itself.
struct FedProcessor {
    TempHome home;
    fs::path dir = home.path() / "sessions";
    events::EventBus bus{100};
    BusProbe probe{bus};
    providers::RunningFlag running;
    std::optional<fs_notify::ChangeSender> tx;
    std::thread thread;

    FedProcessor() {
        fs::create_directories(dir);
        auto [s, r] = fs_notify::make_channel();
        tx = std::move(s);
        thread = std::thread([this, rx = std::move(r)]() mutable {
            providers::PathResolver resolve = [](const fs::path& p) -> std::optional<providers::FileChangeEvent> {
                if (!fs::exists(p)) return std::nullopt;
                return providers::FileChangeEvent{p, "proj", p.stem().string(), fs::file_size(p)};
            };
            providers::run_processor(std::move(rx), kPatientTexts, resolve, bus, running);
        });
    }
    ~FedProcessor() {
        running.set(false);
        tx.reset();
        thread.join();
    }
    void notify(const fs::path& p, fs_notify::ChangeKind kind = fs_notify::ChangeKind::Modify) {
        tx->send(fs_notify::Change{kind, fs_notify::ModifyKind::Data, {p}, false});
    }
};

}  // namespace

TEST(WatcherProcessor, PublishesAFileAgainOnlyWhenItChanged) {
    FedProcessor f;
    const fs::path s = f.dir / "s.jsonl";
    write_file(s, "{}\n");
    // One write's notifications, handled in two batches.
    f.notify(s, fs_notify::ChangeKind::Create);
    ASSERT_TRUE(f.probe.wait_for_session("s"));
    f.notify(s);
    write_file(f.dir / "m1.jsonl", "{}\n");
    f.notify(f.dir / "m1.jsonl");
    ASSERT_TRUE(f.probe.wait_for_session("m1"));
    EXPECT_EQ(f.probe.count("s"), 1u);

    // Grown, rewritten to the same size, or given back its old times: each
    // is a change.
    append_file(s, "{}\n");
    f.notify(s);
    ASSERT_TRUE(f.probe.wait_for([](const auto& v) { return BusProbe::count("s", v) == 2; }));
    struct stat old;
    ASSERT_EQ(::stat(s.c_str(), &old), 0);
    write_file(s, "[]\n{}\n");
    timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.c_str(), times, 0), 0);
    f.notify(s);
    ASSERT_TRUE(f.probe.wait_for([](const auto& v) { return BusProbe::count("s", v) == 3; }));
    // Replaced by another file of the same size and times.
    write_file(f.dir / "s.new", "[]\n{}\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir / "s.new").c_str(), times, 0), 0);
    fs::rename(f.dir / "s.new", s);
    f.notify(s);
    ASSERT_TRUE(f.probe.wait_for([](const auto& v) { return BusProbe::count("s", v) == 4; }));

    f.notify(s);
    write_file(f.dir / "m2.jsonl", "{}\n");
    f.notify(f.dir / "m2.jsonl");
    ASSERT_TRUE(f.probe.wait_for_session("m2"));
    EXPECT_EQ(f.probe.count("s"), 4u);
}

TEST(WatcherProcessor, AChannelClosedWhileRunningIsAnErrorAndAStopIsNot) {
    {
        FedProcessor f;
        f.tx.reset();  // the service went away on its own
        ASSERT_TRUE(wait_log("claude-code", "INFO 🛑 Claude Code file monitoring stopped"));
        EXPECT_EQ(count_lines(log_lines("claude-code"), "ERROR File watcher channel disconnected"), 1u);
    }
    {
        FedProcessor f;
        f.running.set(false);
        ASSERT_TRUE(wait_log("claude-code", "INFO 🛑 Claude Code file monitoring stopped"))
            << "a stop ends a processor that waits, without the channel closing";
        f.tx.reset();
        EXPECT_EQ(count_lines(log_lines("claude-code"), "ERROR File watcher channel disconnected"), 0u);
    }
}

// Session files as real homes hold them: a session file that is a link to
// a file elsewhere, a hard link written through its other name, a project
// or day folder that is a link to a folder elsewhere. Each is published
// under its path in the tool's tree, with the size the tool wrote, live.
TEST(LinkedSessionFiles, AreFollowedLiveThroughTheirLinksAndOtherNames) {
    struct Case {
        const char* what;
        std::size_t provider;  // in providers_under_test()
        // Makes the session's file (or folder) from `elsewhere` in `root`;
        // gives the path published and the path the tool writes through.
        std::function<std::pair<fs::path, fs::path>(const fs::path& root, const fs::path& elsewhere)> make;
    };
    const std::string claude_line = "{\"sessionId\":\"s\",\"timestamp\":\"2025-01-01T00:00:00Z\"}\n";
    const std::string codex = codex_id("linked");
    const std::string codex_name = "rollout-2025-03-09T10-00-00-" + codex + ".jsonl";
    const std::string codex_line = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + codex + "\",\"cwd\":\"/w/app\"}}\n";
    const std::vector<Case> cases = {
        {"Claude Code: a session file linked", 0,
         [&](const fs::path& root, const fs::path& elsewhere) {
             write_file(elsewhere / "s1.jsonl", claude_line);
             fs::create_directories(root / "p1");
             fs::create_symlink(elsewhere / "s1.jsonl", root / "p1" / "s1.jsonl");
             return std::pair{root / "p1" / "s1.jsonl", elsewhere / "s1.jsonl"};
         }},
        {"Claude Code: a hard link", 0,
         [&](const fs::path& root, const fs::path& elsewhere) {
             write_file(root / "p1" / "s2.jsonl", claude_line);
             fs::create_directories(elsewhere);
             fs::create_hard_link(root / "p1" / "s2.jsonl", elsewhere / "other-name.jsonl");
             return std::pair{root / "p1" / "s2.jsonl", elsewhere / "other-name.jsonl"};
         }},
        {"Claude Code: a project folder linked", 0,
         [&](const fs::path& root, const fs::path& elsewhere) {
             write_file(elsewhere / "moved-project" / "s3.jsonl", claude_line);
             fs::create_directories(root);
             fs::create_directory_symlink(elsewhere / "moved-project", root / "p3");
             return std::pair{root / "p3" / "s3.jsonl", elsewhere / "moved-project" / "s3.jsonl"};
         }},
        {"Codex: a day folder linked", 4,
         [&](const fs::path& root, const fs::path& elsewhere) {
             write_file(elsewhere / "day" / codex_name, codex_line);
             fs::create_directories(root / "2025" / "03");
             fs::create_directory_symlink(elsewhere / "day", root / "2025" / "03" / "09");
             return std::pair{root / "2025" / "03" / "09" / codex_name, elsewhere / "day" / codex_name};
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const Provider& p = providers_under_test().at(k.provider);
        TempHome home;
        const fs::path root = home.path() / p.root_below_home;
        const auto [published, written] = k.make(root, home.path() / "elsewhere");
        enable_provider(p.id, p.home);
        events::EventBus bus{1000};
        BusProbe probe(bus);
        auto w = p.start(bus);
        ASSERT_TRUE(w) << w.error();
        auto published_at = [&](std::uint64_t size) {
            return probe.wait_for([&](const auto& seen) {
                return std::any_of(seen.begin(), seen.end(),
                                   [&](const auto& e) { return e.file_path == published && e.file_size == size; });
            });
        };
        // Once written while watched, then again: each size is published.
        for (int round = 0; round < 2; ++round) {
            append_file(written, k.provider == 0 ? claude_line : codex_line);
            EXPECT_TRUE(published_at(fs::file_size(written))) << "round " << round;
        }
        EXPECT_TRUE((*w)->get_status().is_running);
    }
}
