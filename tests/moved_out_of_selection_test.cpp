// With a project selection, a session file that leaves the selected folders
// (moved to another project, or its selected folder renamed) is followed by
// its row, live or at the next start, so the row never stays on a gone path;
// one moved out of the tool's folders altogether stays as a deleted file's
// row does.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::string kId = "5d3c2a10-0000-4000-8000-000000000001";

ojson row_of(Headless& h) {
    auto a = h.request("execute_sql", {{"sql", "SELECT id, file_path, project_name FROM agent_sessions WHERE session_id = ?"},
                                       {"params", ojson::array({kId})}});
    if (!a.value("ok", false) || a["value"].empty()) return ojson();
    return a["value"][0];
}

}  // namespace

TEST(MovedOutOfSelection, TheRowFollowsTheFileLiveAndAtTheNextStart) {
    struct Case {
        const char* what;
        const char* to;   // below ~/.claude/projects, or "" for out of the tool's folders
        bool folder;      // the selected folder itself is renamed
        bool live;        // while running, else while stopped
        bool by_import = false;  // running, its watcher stopped: the import finds it
    };
    const Case cases[] = {
        {"file moved to an unselected project, live", "-work-other", false, true},
        {"file moved to an unselected project, while stopped", "-work-other", false, false},
        {"selected folder renamed, live", "-work-renamed", true, true},
        {"selected folder renamed, while stopped", "-work-renamed", true, false},
        {"file moved out of the tool's folders, live", "", false, true},
        {"file moved to an unselected project, then an import", "-work-other", false, true, true},
        {"selected folder renamed, then an import", "-work-renamed", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path work = home.path() / "work";
        fs::create_directories(work);
        const fs::path projects = home.path() / ".claude" / "projects";
        const fs::path selected = projects / "-work-app";
        fs::create_directories(projects / "-work-other");
        write_file(selected / (kId + ".jsonl"), fixture("claude/session.jsonl", work));
        enable_provider("claude-code", "~/.claude", "SELECTED", {"-work-app"});

        const fs::path target_dir = *c.to ? projects / c.to : home.path() / "elsewhere";
        const fs::path target = target_dir / (kId + ".jsonl");
        auto move = [&] {
            if (c.folder) {
                fs::rename(selected, target_dir);
            } else {
                fs::create_directories(target_dir);
                fs::rename(selected / (kId + ".jsonl"), target);
            }
        };
        ojson before;
        {
            Headless h(home.path());
            ASSERT_TRUE(wait_until([&] { return !row_of(h).is_null(); })) << h.stderr_text();
            before = row_of(h);
            ASSERT_EQ(before["file_path"], (selected / (kId + ".jsonl")).string());
            if (c.live) {
                if (c.by_import) {
                    ASSERT_EQ(h.request("stop_claude_watcher")["ok"], true);
                }
                move();
                if (c.by_import) {
                    auto scanned = h.request("scan_historical_sessions", {{"providerId", "claude-code"}});
                    ASSERT_EQ(scanned["ok"], true) << scanned.dump();
                }
                if (*c.to) {
                    EXPECT_TRUE(wait_until([&] { return row_of(h)["file_path"] == target.string(); }))
                        << row_of(h).dump() << h.stderr_text();
                } else {
                    // Looked for, found nowhere: the row stays as a deleted file's does.
                    EXPECT_TRUE(wait_until([&] {
                        return has_line_starting(log_lines("claude-code"), "INFO 🔄 A session file or folder left");
                    })) << h.stderr_text();
                    EXPECT_EQ(row_of(h), before);
                }
            }
            h.close_stdin();
            ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
        }
        if (!c.live) {
            move();
            Headless h(home.path());
            EXPECT_TRUE(wait_until([&] { return row_of(h)["file_path"] == target.string(); }))
                << row_of(h).dump() << h.stderr_text();
        }
        if (*c.to) {
            Headless h(home.path());
            const ojson after = row_of(h);
            EXPECT_EQ(after["id"], before["id"]);
            EXPECT_EQ(after["file_path"], target.string());
        }
    }
}

// A project folder copied with the old one kept, the session then continued
// in the copy: its one row follows the copy, live and across a restart,
// with all the session said; the original is no second row.
TEST(CopiedProjectFolder, TheRowIsRecordedFromTheCopyTheSessionContinuedIn) {
    TempHome home;
    const fs::path work = home.path() / "work";
    fs::create_directories(work);
    const fs::path projects = home.path() / ".claude" / "projects";
    const fs::path original = projects / "-work-app" / (kId + ".jsonl");
    const fs::path copy = projects / "-work-app-copy" / (kId + ".jsonl");
    write_file(original, fixture("claude/session.jsonl", work));
    fs::last_write_time(original, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    enable_provider("claude-code", "~/.claude");
    auto rows = [](Headless& h) {
        auto a = h.request("execute_sql", {{"sql", "SELECT id, file_path, file_size FROM agent_sessions WHERE session_id = ?"},
                                           {"params", ojson::array({kId})}});
        return a.value("ok", false) ? a["value"] : ojson::array();
    };
    ojson id;
    {
        Headless h(home.path());
        ASSERT_TRUE(wait_until([&] { return rows(h).size() == 1; })) << h.stderr_text();
        id = rows(h)[0]["id"];
        fs::create_directories(copy.parent_path());
        fs::copy_file(original, copy);
        append_file(copy, read_file(original));
        ASSERT_TRUE(wait_until([&] {
            auto r = rows(h);
            return r.size() == 1 && r[0]["file_path"] == copy.string() && r[0]["file_size"] == fs::file_size(copy);
        })) << rows(h).dump() << h.stderr_text();
        h.close_stdin();
        ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    }
    // The original, untouched since, is met again by the start's catch-up.
    Headless h(home.path());
    auto content = h.request("get_session_content",
                             {{"provider", "claude-code"}, {"filePath", copy.string()}, {"sessionId", kId}});
    ASSERT_EQ(content["ok"], true) << content.dump();
    EXPECT_EQ(content["value"].get<std::string>().size(), fs::file_size(copy));
    const ojson r = rows(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["id"], id);
    EXPECT_EQ(r[0]["file_path"], copy.string());
    EXPECT_EQ(r[0]["file_size"], fs::file_size(copy));
}
