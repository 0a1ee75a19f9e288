#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "database/store.hpp"
#include "opencode_test_util.hpp"
#include "providers/catch_up.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/github_copilot/snapshot.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// A Copilot session document with n timeline entries.
std::string copilot_doc(std::size_t n) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < n; ++i)
        tl.push_back({{"type", "copilot"}, {"timestamp", "2026-12-01T09:15:0" + std::to_string(i) + "Z"},
                      {"id", "t" + std::to_string(i)}, {"text", "hello"}});
    return ojson{{"sessionId", "sess-1"}, {"startTime", "2026-12-01T09:15:00Z"}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

// provider -> session id -> {file_size, uploaded_at}
std::map<std::string, ojson> rows(Headless& h, const std::string& provider) {
    auto answer = h.request("execute_sql", ojson{{"sql", "SELECT session_id, file_size, uploaded_at FROM agent_sessions "
                                                         "WHERE provider = ?"},
                                                 {"params", ojson::array({provider})}});
    std::map<std::string, ojson> out;
    if (answer.value("ok", false))
        for (auto& r : answer["value"]) out[r["session_id"].get<std::string>()] = r;
    return out;
}

std::int64_t size_of(const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

}  // namespace

TEST(CatchUp, FilesWrittenWhileStoppedAreRecordedAfterRestartAndUnchangedOnesAreLeftAlone) {
    TempHome home;
    fs::path alpha = home.path() / "work" / "alpha", beta = home.path() / "work" / "beta";
    fs::create_directories(alpha);
    fs::create_directories(beta);
    fs::path project = home.path() / ".claude" / "projects" / "-work-alpha";
    const std::string grown_id = "5d3c2a10-0000-4000-8000-000000000001", kept_id = "5d3c2a10-0000-4000-8000-000000000002",
                      new_id = "5d3c2a10-0000-4000-8000-000000000003";
    std::string claude_text = fixture("claude/session.jsonl", alpha);
    write_file(project / (grown_id + ".jsonl"), first_line(claude_text));
    write_file(project / (kept_id + ".jsonl"), claude_text);
    fs::path day = home.path() / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(day);
    fs::path copilot_dir = home.path() / ".copilot" / "history-session-state";
    write_file(copilot_dir / "session_abc.json", copilot_doc(2));
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");
    enable_provider("github-copilot", "~/.copilot");

    std::map<std::string, ojson> claude, copilot;
    {
        // Files that were there before the first start are recorded too.
        Headless h(home.path());
        ASSERT_TRUE(wait_until([&] {
            claude = rows(h, "claude-code");
            copilot = rows(h, "github-copilot");
            return claude.size() == 2 && copilot.size() == 1;
        })) << h.stderr_text();
        EXPECT_EQ(claude[grown_id]["file_size"], size_of(project / (grown_id + ".jsonl")));
        h.close_stdin();
        ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    }
    const std::string snapshot_id = copilot.begin()->first;
    const auto copilot_size = copilot.begin()->second["file_size"].get<std::int64_t>();

    // While stopped: one session grows, one is new, and one of each other
    // provider changes or appears.
    append_file(project / (grown_id + ".jsonl"), claude_text.substr(first_line(claude_text).size()));
    write_file(project / (new_id + ".jsonl"), claude_text);
    const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    fs::path rollout = day / ("rollout-2025-03-09T11-00-00-" + codex_id + ".jsonl");
    write_file(rollout, fixture("codex/rollout.jsonl", beta));
    write_file(copilot_dir / "session_abc.json", copilot_doc(5));

    Headless h(home.path());
    std::map<std::string, ojson> codex;
    ASSERT_TRUE(wait_until([&] {
        claude = rows(h, "claude-code");
        codex = rows(h, "codex");
        copilot = rows(h, "github-copilot");
        return claude.size() == 3 && claude[grown_id]["file_size"] == size_of(project / (grown_id + ".jsonl")) &&
               codex.count(codex_id) && copilot.count(snapshot_id) &&
               copilot[snapshot_id]["file_size"].get<std::int64_t>() > copilot_size;
    })) << h.stderr_text();
    EXPECT_EQ(claude[new_id]["file_size"], size_of(project / (new_id + ".jsonl")));
    EXPECT_EQ(codex[codex_id]["file_size"], size_of(rollout));
    EXPECT_EQ(copilot.size(), 1u);

    // The unchanged session was not written again.
    auto logs = read_lines(home.korvel() / "logs" / "claude-code.log");
    std::size_t updates_of_kept = 0;
    for (const auto& l : logs)
        if (ojson::parse(l)["message"] == "Session " + kept_id + " already exists, updating instead") ++updates_of_kept;
    EXPECT_EQ(updates_of_kept, 0u);
}

namespace {

// One provider whose sessions the store records as cached transcripts,
// made from the provider's own files.
struct CachedProvider {
    std::string id;
    std::string home;  // as the settings name it
    // Session ids are "session-<name>", as Gemini Code's file names give them.
    // Writes session `id` with `has` messages; it had `had` before (0: new).
    std::function<void(const fs::path& home, const std::string& id, int had, int has)> grow;
    // Changes what one message of a two-message session says, in place.
    std::function<void(const fs::path& home, const std::string& id)> edit;
    // A session that does not convert.
    std::function<void(const fs::path& home, const std::string& id)> broken;
};

const std::string kGeminiHash = providers::gemini_code::sha256_hex("/home/u/proj");

std::string gemini_chat(const std::string& id, int messages, const std::string& word) {
    ojson list = ojson::array();
    for (int i = 0; i < messages; ++i)
        list.push_back({{"id", "m" + std::to_string(i)},
                        {"timestamp", "2025-03-09T10:00:0" + std::to_string(i) + ".000Z"},
                        {"type", i % 2 ? "gemini" : "user"},
                        {"content", word + " " + std::to_string(i)}});
    return ojson{{"sessionId", id},
                 {"projectHash", kGeminiHash},
                 {"startTime", "2025-03-09T10:00:00.000Z"},
                 {"lastUpdated", "2025-03-09T10:00:09.000Z"},
                 {"messages", list}}
        .dump();
}

fs::path gemini_chats(const fs::path& home) { return home / ".gemini" / "tmp" / kGeminiHash / "chats"; }

// Its project record is written once: a change to it changes every session.
OpenCodeTree opencode_tree(const fs::path& home) {
    OpenCodeTree tree(home / ".local" / "share" / "opencode" / "storage");
    if (!fs::exists(tree.root() / "project" / "p1.json")) tree.project("p1", (home / "work" / "app").string());
    return tree;
}

std::string message_id(const std::string& session, int i) { return session + "-m" + std::to_string(i); }

const std::vector<CachedProvider>& cached_providers() {
    static const std::vector<CachedProvider> table = {
        {"gemini-code", "~/.gemini",
         [](const fs::path& home, const std::string& id, int, int has) {
             write_file(gemini_chats(home) / (id + ".json"), gemini_chat(id, has, "hello"));
         },
         [](const fs::path& home, const std::string& id) {
             write_file(gemini_chats(home) / (id + ".json"), gemini_chat(id, 2, "edited, longer"));
         },
         [](const fs::path& home, const std::string& id) {
             write_file(gemini_chats(home) / (id + ".json"), R"({"sessionId": "x", "messages": [)");
         }},
        {"opencode", "~/.local/share/opencode",
         // Only the new records are written: the session grows by files in
         // its directories, its own record untouched.
         [](const fs::path& home, const std::string& id, int had, int has) {
             auto tree = opencode_tree(home);
             if (had == 0) tree.session("p1", id);
             for (int i = had; i < has; ++i) {
                 tree.message(id, message_id(id, i), i % 2 ? "assistant" : "user",
                              {{"created", 1700000000000 + i * 1000}});
                 tree.text_part(message_id(id, i), "t" + std::to_string(i), "hello " + std::to_string(i),
                                1700000000000 + i * 1000);
             }
         },
         // One part file rewritten where it is: no directory changes.
         [](const fs::path& home, const std::string& id) {
             opencode_tree(home).text_part(message_id(id, 1), "t1", "edited, longer", 1700000001000);
         },
         [](const fs::path& home, const std::string& id) {
             auto tree = opencode_tree(home);
             tree.session("p1", id);
             tree.raw("message/" + id + "/bad.json", "{not json");
         }},
    };
    return table;
}

struct FileId {
    ino_t inode = 0;
    std::int64_t mtime_ns = -1;
    bool operator==(const FileId&) const = default;
};

FileId file_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Sessions of the providers with a transcript cache: converted and recorded
// at start when written or changed while the program was stopped; one whose
// files did not change is not converted again; one that does not convert
// leaves the others alone.
TEST(CatchUp, CachedTranscriptsAreMadeAtStartOnlyForSessionsThatChanged) {
    for (const auto& p : cached_providers()) {
        SCOPED_TRACE(p.id);
        TempHome home;
        const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}};
        auto cached = [&](const std::string& id) { return home.korvel() / "cache" / p.id / (id + ".jsonl"); };
        const fs::path log = home.korvel() / "logs" / (p.id + ".log");
        // Recorded as its cached transcript is now, which holds `text`.
        auto recorded = [&](Headless& h, const std::vector<std::pair<std::string, std::string>>& sessions) {
            return wait_until([&] {
                auto now = rows(h, p.id);
                for (const auto& [name, text] : sessions) {
                    const std::string id = "session-" + name;
                    if (!now.count(id) || !fs::exists(cached(id)) || now[id]["file_size"] != size_of(cached(id)) ||
                        read_file(cached(id)).find(text) == std::string::npos)
                        return false;
                }
                return true;
            });
        };
        p.grow(home.path(), "session-kept", 0, 2);
        p.grow(home.path(), "session-grown", 0, 1);
        p.grow(home.path(), "session-edited", 0, 2);
        enable_provider(p.id, p.home);
        {
            // Sessions there before the first start are recorded too.
            Headless h(home.path(), env);
            ASSERT_TRUE(recorded(h, {{"kept", "hello 1"}, {"grown", "hello 0"}, {"edited", "hello 1"}}))
                << h.stderr_text() << read_file(log);
            h.close_stdin();
            ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
        }
        const FileId kept = file_id(cached("session-kept"));

        // While stopped: one session grows, one changes in place, one is new
        // and one is broken.
        p.grow(home.path(), "session-grown", 1, 3);
        p.edit(home.path(), "session-edited");
        p.grow(home.path(), "session-fresh", 0, 1);
        p.broken(home.path(), "session-broken");
        {
            Headless h(home.path(), env);
            ASSERT_TRUE(recorded(h, {{"grown", "hello 2"}, {"edited", "edited, longer"}, {"fresh", "hello 0"}}))
                << h.stderr_text() << read_file(log);
            EXPECT_EQ(rows(h, p.id).count("session-broken"), 0u);
            h.close_stdin();
            ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
        }

        // A whole pass now finds everything current: nothing converted or
        // handed on, the unchanged session's transcript never written again.
        database::Store store;
        ASSERT_TRUE(database::init_database(store).ok());
        events::EventBus bus(1000);
        BusProbe probe(bus);
        std::atomic<bool> stop{false};
        EXPECT_EQ(providers::catch_up::run(store, bus, stop), 0u);
        probe.drain();
        EXPECT_TRUE(probe.seen.empty());
        EXPECT_EQ(file_id(cached("session-kept")), kept);
        EXPECT_NE(kept.inode, 0u);
        EXPECT_FALSE(fs::exists(cached("session-broken")));
        // The broken one was tried, and said why it failed.
        EXPECT_NE(read_file(log).find("session-broken"), std::string::npos) << read_file(log);
        if (p.id == "gemini-code") {
            const std::string head = "ERROR Failed to convert Gemini JSON to JSONL: ";
            bool said = false;
            for (const auto& l : log_lines(p.id))
                said |= l.starts_with(head) && l.size() > head.size() + 1 && l[head.size()] != '(' &&
                        l.ends_with(" (chat session-broken, " + (gemini_chats(home.path()) / "session-broken.json").string() +
                                    ", " + std::to_string(fs::file_size(gemini_chats(home.path()) / "session-broken.json")) +
                                    " bytes)");
            EXPECT_TRUE(said) << read_file(log);
        }
    }
}

// A session past the quick reading (a lowered bound here) is converted
// after the quick ones, so those are never held up by it; it is then
// recorded too.
TEST(CatchUp, LongSessionsAreConvertedAfterTheQuickOnes) {
    const std::string long_text(6000, 'w');
    struct Case {
        std::string provider, home;
        std::function<void(const fs::path& home, const std::string& id)> write_long;
    };
    const std::vector<Case> cases = {
        {"gemini-code", "~/.gemini",
         [&](const fs::path& home, const std::string& id) {
             write_file(gemini_chats(home) / (id + ".json"), gemini_chat(id, 2, long_text));
         }},
        {"opencode", "~/.local/share/opencode",
         [&](const fs::path& home, const std::string& id) {
             auto tree = opencode_tree(home);
             tree.session("p1", id);
             tree.message(id, message_id(id, 0), "user", {{"created", 1700000000000}});
             tree.text_part(message_id(id, 0), "t0", long_text, 1700000000000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        TempHome home;
        const auto& table = cached_providers();
        const CachedProvider& cached =
            *std::find_if(table.begin(), table.end(), [&](auto& p) { return p.id == c.provider; });
        // Listing order is the directory's: the long one among several quick ones.
        const std::vector<std::string> quick = {"session-q1", "session-q2", "session-q3", "session-q4", "session-q5"};
        for (const auto& id : quick) cached.grow(home.path(), id, 0, 2);
        c.write_long(home.path(), "session-long");
        enable_provider(c.provider, c.home);

        database::Store store;
        ASSERT_TRUE(database::init_database(store).ok());
        events::EventBus bus(1000);
        BusProbe probe(bus);
        std::atomic<bool> stop{false};
        providers::catch_up::Options options;
        options.quick_bytes = 3000;
        EXPECT_EQ(providers::catch_up::run(store, bus, stop, options), quick.size() + 1);
        probe.drain();
        ASSERT_EQ(probe.seen.size(), quick.size() + 1);
        EXPECT_EQ(probe.seen.back().session_id, "session-long");
        for (const auto& id : quick) EXPECT_EQ(BusProbe::count(id, probe.seen), 1u) << id;
        const fs::path transcript = home.korvel() / "cache" / c.provider / "session-long.jsonl";
        EXPECT_NE(read_file(transcript).find(long_text), std::string::npos);
        EXPECT_EQ(probe.seen.back().file_size, static_cast<std::uint64_t>(size_of(transcript)));
    }

    // Copilot's documents are read whole: one over the bound is snapshotted
    // after the others.
    TempHome home;
    const fs::path dir = home.path() / ".copilot" / "history-session-state";
    const std::size_t quick = 5;
    for (std::size_t i = 0; i < quick; ++i)
        write_file(dir / ("session_q" + std::to_string(i) + ".json"), copilot_doc(2));
    write_file(dir / "session_long.json", copilot_doc(9));
    enable_provider("github-copilot", "~/.copilot");
    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    events::EventBus bus(1000);
    BusProbe probe(bus);
    std::atomic<bool> stop{false};
    providers::catch_up::Options options;
    options.quick_bytes = copilot_doc(2).size();
    EXPECT_EQ(providers::catch_up::run(store, bus, stop, options), quick + 1);
    probe.drain();
    ASSERT_EQ(probe.seen.size(), quick + 1);
    auto snapshots = providers::github_copilot::SnapshotManager::create();
    ASSERT_TRUE(snapshots) << snapshots.error();
    auto index = snapshots->load_metadata_locked();
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(probe.seen.back().session_id, index->metadata.sessions.at("session_long.json").active_snapshot_id);
}

// A stop ends a long conversion inside the file: the pass returns without
// the long chat, whose transcript is not written.
TEST(CatchUp, AStopEndsALongConversionWhereItIs) {
    TempHome home;
    const std::vector<std::string> quick = {"session-q1", "session-q2", "session-q3"};
    for (const auto& id : quick) write_file(gemini_chats(home.path()) / (id + ".json"), gemini_chat(id, 2, "hello"));
    // Past the quick reading, and long enough to be read when the stop comes.
    write_file(gemini_chats(home.path()) / "session-long.json",
               gemini_chat("session-long", 1, std::string(40 << 20, 'w')));
    enable_provider("gemini-code", "~/.gemini");

    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    events::EventBus bus(1000);
    BusProbe probe(bus);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        (void)probe.wait_for([&](const auto& seen) { return seen.size() >= quick.size(); });
        stop = true;
    });
    (void)providers::catch_up::run(store, bus, stop);
    stopper.join();
    probe.drain();
    EXPECT_EQ(probe.seen.size(), quick.size());
    EXPECT_EQ(BusProbe::count("session-long", probe.seen), 0u);
    EXPECT_FALSE(fs::exists(home.korvel() / "cache" / "gemini-code" / "session-long.jsonl"));
}

// Written while stopped through links: a session file that is a link, a
// project folder and a day folder that are links to folders elsewhere.
// The start's catch-up records each under its path in the tool's tree,
// with the size of what the link leads to; a link loop is passed over.
TEST(CatchUp, SessionsBehindLinksAreRecordedAtStart) {
    TempHome home;
    const fs::path alpha = home.path() / "work" / "alpha", elsewhere = home.path() / "elsewhere";
    fs::create_directories(alpha);
    const std::string claude_text = fixture("claude/session.jsonl", alpha);
    const fs::path projects = home.path() / ".claude" / "projects";
    const std::string linked_id = "5d3c2a10-0000-4000-8000-00000000000a", moved_id = "5d3c2a10-0000-4000-8000-00000000000b";
    write_file(elsewhere / "linked.jsonl", claude_text);
    fs::create_directories(projects / "-work-alpha");
    fs::create_symlink(elsewhere / "linked.jsonl", projects / "-work-alpha" / (linked_id + ".jsonl"));
    write_file(elsewhere / "moved-project" / (moved_id + ".jsonl"), claude_text + claude_text);
    fs::create_directory_symlink(elsewhere / "moved-project", projects / "-work-moved");
    fs::create_directory_symlink(projects, projects / "-work-alpha" / "loop");
    const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
    const std::string rollout = "rollout-2025-03-09T11-00-00-" + codex_id + ".jsonl";
    write_file(elsewhere / "day" / rollout, fixture("codex/rollout.jsonl", alpha));
    fs::create_directories(home.path() / ".codex" / "sessions" / "2025" / "03");
    fs::create_directory_symlink(elsewhere / "day", home.path() / ".codex" / "sessions" / "2025" / "03" / "09");
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");

    Headless h(home.path());
    std::map<std::string, ojson> claude, codex;
    ASSERT_TRUE(wait_until([&] {
        claude = rows(h, "claude-code");
        codex = rows(h, "codex");
        return claude.size() == 2 && codex.size() == 1;
    })) << h.stderr_text();
    EXPECT_EQ(claude[linked_id]["file_size"], size_of(elsewhere / "linked.jsonl"));
    EXPECT_EQ(claude[moved_id]["file_size"], size_of(elsewhere / "moved-project" / (moved_id + ".jsonl")));
    EXPECT_EQ(codex[codex_id]["file_size"], size_of(elsewhere / "day" / rollout));
    auto paths = h.request("execute_sql", ojson{{"sql", "SELECT file_path FROM agent_sessions ORDER BY file_path"},
                                                {"params", ojson::array()}});
    ASSERT_TRUE(paths.value("ok", false)) << paths.dump();
    std::vector<std::string> got;
    for (auto& r : paths["value"]) got.push_back(r["file_path"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{
                       (home.path() / ".claude" / "projects" / "-work-alpha" / (linked_id + ".jsonl")).string(),
                       (home.path() / ".claude" / "projects" / "-work-moved" / (moved_id + ".jsonl")).string(),
                       (home.path() / ".codex" / "sessions" / "2025" / "03" / "09" / rollout).string(),
                   }));
}
