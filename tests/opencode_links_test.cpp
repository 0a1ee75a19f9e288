// OpenCode's records as a real home holds them: a record, or a folder of
// records, moved to another disk (a dotfiles manager, a synced folder) with
// a link left in its place. Each is recorded through its link, live, at a
// start and by the history import, and its row follows what the tool goes
// on writing where the link leads; a link into ~/.korvel is not read, and
// one that leads nowhere is said once.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "opencode_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

ojson value_of(const ojson& answer) { return answer.value("ok", false) ? answer["value"] : ojson(); }

constexpr std::int64_t kTime = 1700000000000;

struct Home {
    TempHome home;
    const fs::path worktree = home.path() / "work" / "app";
    const fs::path elsewhere = home.path() / "elsewhere";
    OpenCodeTree tree{home.path() / ".local" / "share" / "opencode" / "storage"};
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}};

    Home() {
        fs::create_directories(worktree);
        tree.project("p1", worktree.string());
        enable_provider("opencode", "~/.local/share/opencode");
    }
    fs::path cached(const std::string& id) const { return home.korvel() / "cache" / "opencode" / (id + ".jsonl"); }
    std::string part_text(const std::string& id, const std::string& message, const std::string& text, int n) const {
        return ojson({{"id", id},
                      {"type", "text"},
                      {"messageID", message},
                      {"text", text},
                      {"time", {{"start", kTime + n}}}})
            .dump();
    }
    std::string message_text(const std::string& session, const std::string& id, int n) const {
        return ojson({{"id", id}, {"role", "user"}, {"sessionID", session}, {"time", {{"created", kTime + n}}}}).dump();
    }
    // The session's row names its transcript, of the transcript's size,
    // and the transcript holds `text`.
    bool recorded(Headless& h, const std::string& id, const std::string& text) const {
        auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT file_path, file_size FROM agent_sessions "
                                                               "WHERE provider = 'opencode' AND session_id = ?"},
                                                       {"params", ojson::array({id})}}));
        if (!rows.is_array() || rows.size() != 1 || rows[0]["file_path"] != cached(id).string()) return false;
        std::error_code ec;
        const auto size = fs::file_size(cached(id), ec);
        return !ec && rows[0]["file_size"] == size && read_file(cached(id)).find(text) != std::string::npos;
    }
};

// How a session's records sit behind a link: `make` writes session `id`
// with a first part saying `first`, the link in its place; `more` writes
// another part saying `text` the way the tool goes on writing it.
struct Linked {
    const char* what;
    std::function<void(Home& h, const std::string& id, const std::string& first)> make;
    std::function<void(Home& h, const std::string& id, const std::string& text, int n)> more;
};

// Message <id>-m<n> of session `id` with one part saying `text`, in the tree.
void plain_message(Home& h, const std::string& id, const std::string& text, int n) {
    const std::string m = id + "-m" + std::to_string(n);
    h.tree.message(id, m, "user", {{"created", kTime + n}});
    h.tree.text_part(m, "a", text, kTime + n);
}

void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    if (!fs::is_symlink(at)) fs::create_symlink(target, at);
}

const std::vector<Linked>& linked_kinds() {
    static const std::vector<Linked> kinds = {
        {"a session record linked to a file elsewhere",
         [](Home& h, const std::string& id, const std::string& first) {
             const fs::path away = h.elsewhere / "records" / (id + ".json");
             write_file(away, ojson({{"id", id}, {"projectID", "p1"}, {"time", ojson::object()}}).dump());
             link(away, h.tree.root() / "session" / "p1" / (id + ".json"));
             plain_message(h, id, first, 0);
         },
         plain_message},
        {"a project's session folder linked to a folder elsewhere",
         [](Home& h, const std::string& id, const std::string& first) {
             const fs::path away = h.elsewhere / "session-p2";
             h.tree.project("p2", h.worktree.string());
             write_file(away / (id + ".json"), ojson({{"id", id}, {"projectID", "p2"}, {"time", ojson::object()}}).dump());
             link(away, h.tree.root() / "session" / "p2");
             plain_message(h, id, first, 0);
         },
         plain_message},
        {"a message record linked to a file elsewhere",
         [](Home& h, const std::string& id, const std::string& first) {
             h.tree.session("p1", id);
             const fs::path away = h.elsewhere / "messages" / (id + "-m0.json");
             write_file(away, h.message_text(id, id + "-m0", 0));
             link(away, h.tree.root() / "message" / id / (id + "-m0.json"));
             h.tree.text_part(id + "-m0", "a", first, kTime);
         },
         [](Home& h, const std::string& id, const std::string& text, int n) {
             // The linked message goes on: another of its parts.
             h.tree.text_part(id + "-m0", "p" + std::to_string(n), text, kTime + n);
         }},
        {"a session's message folder linked to a folder elsewhere",
         [](Home& h, const std::string& id, const std::string& first) {
             h.tree.session("p1", id);
             const fs::path away = h.elsewhere / ("messages-" + id);
             write_file(away / (id + "-m0.json"), h.message_text(id, id + "-m0", 0));
             link(away, h.tree.root() / "message" / id);
             h.tree.text_part(id + "-m0", "a", first, kTime);
         },
         [](Home& h, const std::string& id, const std::string& text, int n) {
             const std::string m = id + "-m" + std::to_string(n);
             write_file(h.elsewhere / ("messages-" + id) / (m + ".json"), h.message_text(id, m, n));
             h.tree.text_part(m, "a", text, kTime + n);
         }},
        {"a part record linked to a file elsewhere, rewritten there",
         [](Home& h, const std::string& id, const std::string& first) {
             h.tree.session("p1", id);
             h.tree.message(id, id + "-m0", "user", {{"created", kTime}});
             const fs::path away = h.elsewhere / "parts" / (id + "-a.json");
             write_file(away, h.part_text("a", id + "-m0", first, 0));
             link(away, h.tree.root() / "part" / (id + "-m0") / "a.json");
         },
         [](Home& h, const std::string& id, const std::string& text, int n) {
             write_file(h.elsewhere / "parts" / (id + "-a.json"), h.part_text("a", id + "-m0", text, n));
         }},
        {"a message's part folder linked to a folder elsewhere",
         [](Home& h, const std::string& id, const std::string& first) {
             h.tree.session("p1", id);
             h.tree.message(id, id + "-m0", "user", {{"created", kTime}});
             const fs::path away = h.elsewhere / ("parts-" + id);
             write_file(away / "a.json", h.part_text("a", id + "-m0", first, 0));
             link(away, h.tree.root() / "part" / (id + "-m0"));
         },
         [](Home& h, const std::string& id, const std::string& text, int n) {
             write_file(h.elsewhere / ("parts-" + id) / ("p" + std::to_string(n) + ".json"),
                        h.part_text("p" + std::to_string(n), id + "-m0", text, n));
         }},
    };
    return kinds;
}

}  // namespace

// Each kind of link, a session made behind it and written on: while the
// host runs, while it is stopped (the start's catch-up), and while the
// watcher is stopped (the import). The row is the session's as the tool
// wrote it, under the link's place in the tree, and it follows each write.
TEST(OpenCodeLinks, RecordsBehindLinksAreRecordedOnEveryRoadAndFollowWhatTheToolWritesThere) {
    Home home;
    const auto& kinds = linked_kinds();
    // Each kind's sessions: <k>-live, <k>-start, <k>-imported.
    auto id = [](std::size_t k, const char* road) { return std::to_string(k) + "-" + road; };
    auto each = [&](const std::function<void(std::size_t k)>& f) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            SCOPED_TRACE(kinds[k].what);
            f(k);
        }
    };
    {
        Headless h(home.home.path(), home.env);
        ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_opencode_watcher_status"))["is_running"] == true; }))
            << h.stderr_text();
        each([&](std::size_t k) { kinds[k].make(home, id(k, "live"), "first live"); });
        each([&](std::size_t k) {
            EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "live"), "first live"); })) << h.stderr_text();
        });
        each([&](std::size_t k) { kinds[k].more(home, id(k, "live"), "more live", 1); });
        each([&](std::size_t k) {
            EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "live"), "more live"); })) << h.stderr_text();
        });
    }
    // Stopped: a new session behind each link, and the live ones go on.
    each([&](std::size_t k) {
        kinds[k].make(home, id(k, "start"), "first start");
        kinds[k].more(home, id(k, "live"), "more while stopped", 2);
    });
    Headless h(home.home.path(), home.env);
    each([&](std::size_t k) {
        EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "start"), "first start"); })) << h.stderr_text();
        EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "live"), "more while stopped"); })) << h.stderr_text();
    });
    // The watcher stopped: what the import finds.
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_opencode_watcher_status"))["is_running"] == true; }));
    EXPECT_EQ(value_of(h.request("stop_opencode_watcher")), nullptr);
    each([&](std::size_t k) {
        kinds[k].make(home, id(k, "imported"), "first imported");
        kinds[k].more(home, id(k, "start"), "more for the import", 3);
    });
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "opencode"}}));
    std::set<std::string> ids;
    for (const auto& s : found) ids.insert(s.value("session_id", ""));
    each([&](std::size_t k) {
        EXPECT_TRUE(ids.count(id(k, "imported")) && ids.count(id(k, "start"))) << found.dump();
        EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "imported"), "first imported"); })) << h.stderr_text();
        EXPECT_TRUE(wait_until([&] { return home.recorded(h, id(k, "start"), "more for the import"); })) << h.stderr_text();
    });
}

// Links the user did not mean, or that were left behind: one into ~/.korvel
// (a record, a folder of records) is not read on any road, and one that
// leads nowhere is said once (WARN, naming it) while the rest is recorded.
TEST(OpenCodeLinks, ALinkIntoTheProgramsFolderIsNotReadAndOneThatLeadsNowhereIsSaidOnce) {
    Home home;
    const fs::path korvel = home.home.korvel();
    auto plain = [&](const std::string& id) {
        home.tree.session("p1", id);
        home.tree.message(id, id + "-m0", "user", {{"created", kTime}});
        home.tree.text_part(id + "-m0", "a", "said in " + id, kTime);
    };
    // A part linked into ~/.korvel beside a part of its own.
    plain("k-part");
    write_file(korvel / "leak" / "b.json", home.part_text("b", "k-part-m0", "SECRET", 1));
    link(korvel / "leak" / "b.json", home.tree.root() / "part" / "k-part-m0" / "b.json");
    // A message's part folder linked into ~/.korvel.
    home.tree.session("p1", "k-folder");
    home.tree.message("k-folder", "k-folder-m0", "user", {{"created", kTime}});
    write_file(korvel / "leak-parts" / "a.json", home.part_text("a", "k-folder-m0", "SECRET", 0));
    link(korvel / "leak-parts", home.tree.root() / "part" / "k-folder-m0");
    // A session record linked into ~/.korvel.
    write_file(korvel / "leak" / "k-session.json", R"({"id":"k-session","projectID":"p1","time":{}})");
    link(korvel / "leak" / "k-session.json", home.tree.root() / "session" / "p1" / "k-session.json");
    home.tree.message("k-session", "k-session-m0", "user", {{"created", kTime}});
    home.tree.text_part("k-session-m0", "a", "SECRET", kTime);
    // A part record and a session folder that lead nowhere.
    plain("dangling");
    const fs::path gone_part = home.tree.root() / "part" / "dangling-m0" / "b.json";
    const fs::path gone_folder = home.tree.root() / "session" / "p9";
    link(home.elsewhere / "gone.json", gone_part);
    link(home.elsewhere / "gone", gone_folder);

    auto no_secret = [&] {
        for (const auto& e : fs::directory_iterator(korvel / "cache" / "opencode"))
            if (read_file(e.path()).find("SECRET") != std::string::npos) return ::testing::AssertionFailure() << e.path();
        return ::testing::AssertionSuccess();
    };
    auto said = [&](const fs::path& link) {
        std::size_t n = 0;
        for (const auto& l : log_lines("opencode")) n += l.rfind("WARN ", 0) == 0 && l.find(link.string()) != std::string::npos;
        return n;
    };
    Headless h(home.home.path(), home.env);
    ASSERT_TRUE(wait_until([&] { return home.recorded(h, "dangling", "said in dangling"); })) << h.stderr_text();
    ASSERT_TRUE(wait_until([&] { return home.recorded(h, "k-part", "said in k-part"); })) << h.stderr_text();
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_opencode_watcher_status"))["is_running"] == true; }));
    // Live: another session beside the links; then the import.
    plain("live");
    ASSERT_TRUE(wait_until([&] { return home.recorded(h, "live", "said in live"); })) << h.stderr_text();
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "opencode"}}));
    EXPECT_TRUE(found.is_array() && found.size() >= 3) << found.dump();
    for (const auto& s : found) EXPECT_NE(s.value("session_id", ""), "k-session");

    EXPECT_TRUE(no_secret());
    auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT session_id FROM agent_sessions WHERE session_id = ?"},
                                                   {"params", ojson::array({"k-session"})}}));
    EXPECT_EQ(rows, ojson::array()) << "a session whose record is in ~/.korvel is no session";
    EXPECT_EQ(said(gone_part), 1u);
    EXPECT_EQ(said(gone_folder), 1u);
    for (const auto& l : log_lines("opencode")) {
        const bool names = l.find(gone_part.string()) != std::string::npos || l.find(gone_folder.string()) != std::string::npos;
        EXPECT_TRUE(!names || l.find("leads nowhere") != std::string::npos) << l;
    }
}
