/*
 * Checks how Codex sessions are recognised: first the id lookup in file names and file heads on
 * its own, then a CodexWatcher running over a temporary home. Rollout files are written under
 * year/month/day folders, and the events they cause are gathered from the bus with BusProbe. An id
 * can come from the file's name or from its content, and the project is the last part of "cwd".
 * Files that must be ignored are followed by one that must not be, whose event tells when to look.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/codex/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::providers::codex;

namespace {

const std::string kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Pasted together without escaping, so id and cwd must hold no quotes or backslashes.
std::string meta(const std::string& id, const std::string& cwd) {
    return "{\"timestamp\":\"2025-03-09T11:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
           "\",\"cwd\":\"" + cwd + "\"}}\n";
}

// home comes first because sessions is built from it. The sessions folder itself is not made here,
// which lets a test start without one.
struct CodexFixture {
    TempHome home;
    fs::path sessions = home.path() / ".codex" / "sessions";
    events::EventBus bus{1000};
    std::shared_ptr<upload_queue::UploadQueue> queue = std::make_shared<upload_queue::UploadQueue>();

    Result<std::unique_ptr<CodexWatcher>> start() {
        return CodexWatcher::create({}, queue, bus, nullptr, {std::chrono::milliseconds(40), true});
    }
};

}  // namespace

TEST(CodexSessionId, FromTheFileStem) {
    struct Case {
        std::string stem;
        std::optional<std::string> id;
    };
    // The date in a rollout name has dashes too, so the id is looked for at the end of the stem.
    // The third row has groups of 4-8-4-4-12, 32 digits in all, and passes: the groups are not
    // held to the usual 8-4-4-4-12. Upper case is returned as it stands.
    const std::vector<Case> cases = {
        {"rollout-2025-03-09T11-00-00-" + kId, kId},
        {kId, kId},
        {"abcd-0123abcd-ef01-2345-6789abcdef01", "abcd-0123abcd-ef01-2345-6789abcdef01"},  // 4-8-4-4-12
        {"ABCDEF01-2345-6789-ABCD-EF0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"rollout-2025-03-09", std::nullopt},
        {"a-b-c-d", std::nullopt},
        {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", std::nullopt},  // 'g' is not hexadecimal
        {"bad\xff-c3d4-7e5f-8a9b-0c1d2e3f4a5b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(session_id_from_stem(c.stem), c.id) << c.stem;
}

TEST(CodexSessionId, FromTheFirstTenLines) {
    TempHome home;
    auto head_of = [&](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_file(home.path() / "f.jsonl", text);
        return read_head(home.path() / "f.jsonl");
    };
    // Lines that are not JSON are skipped and do not end the search.
    std::vector<std::string> lines(2, "not json");
    lines.push_back(R"({"payload":{"id":"from-payload","cwd":"/w/p"}})");
    auto h = head_of(lines);
    EXPECT_EQ(h.session_id, "from-payload");
    EXPECT_EQ(h.cwd, "/w/p");

    // A payload id is therefore no reason to stop reading: a later line among the first ten can
    // still bring a top-level id.
    h = head_of({R"({"payload":{"id":"later"}})", R"({"sessionId":"top","cwd":"/x/top"})"});
    EXPECT_EQ(h.session_id, "top") << "a top-level sessionId wins over an earlier payload id";

    // Ten empty objects use up the ten lines, so the eleventh gives neither id nor cwd.
    std::vector<std::string> eleven(10, "{}");
    eleven.push_back(R"({"sessionId":"too-late","cwd":"/a"})");
    h = head_of(eleven);
    EXPECT_FALSE(h.session_id);
    EXPECT_FALSE(h.cwd);

    EXPECT_FALSE(read_head(home.path() / "missing.jsonl").session_id);

    // A first line past the head bound, or a NUL run where a crash cut the
    // file: passed over, the lines after it read; beyond the scan bound
    // nothing is looked for.
    const std::string found = R"({"sessionId":"after","cwd":"/w/after"})";
    const std::uint64_t over = (8u << 20) + 1;
    // Each text in parts goes at its offset, and the gaps are NUL bytes. In the third row "{}" and
    // its newline fill bytes 0 to 2, NULs follow for 8,388,609 bytes (8 MiB and one), and the
    // wanted line ends the file without a newline. In the last row that line starts one byte after
    // 64 MiB and is not found.
    struct Case {
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::string>> parts;
        std::optional<std::string> id;
    } cases[] = {
        {over + 1 + found.size() + 1, {{0, std::string(over, 'x') + "\n" + found + "\n"}}, "after"},
        {over + 1 + found.size() + 1, {{over, "\n" + found + "\n"}}, "after"},
        {3 + over + 1 + found.size(), {{0, "{}\n"}, {3 + over, "\n" + found}}, "after"},
        {(64u << 20) + found.size() + 2, {{64u << 20, "\n" + found + "\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        write_sparse(home.path() / "f.jsonl", c.size, c.parts);
        EXPECT_EQ(read_head(home.path() / "f.jsonl").session_id, c.id) << c.size;
    }
}

TEST(CodexWatcher, ConstructionRefusesBadSettingsWithTheirTexts) {
    {
        CodexFixture f;
        auto w = f.start();
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "Codex provider is not enabled");
    }
    {
        CodexFixture f;
        // A bare "nowhere" that does not exist is refused, while "~/nowhere" in the next block is
        // accepted and waited for.
        enable_provider("codex", "nowhere");
        auto w = f.start();
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "Codex home directory does not exist: nowhere");
    }
    {
        // Codex not installed yet: its home is waited for.
        CodexFixture f;
        enable_provider("codex", "~/nowhere");
        auto w = f.start();
        ASSERT_TRUE(w) << w.error();
        EXPECT_EQ((*w)->get_status().waiting_for, (f.home.path() / "nowhere").string());
    }
    {
        // Codex has written nothing yet: its sessions directory is waited for.
        CodexFixture f;
        fs::create_directories(f.home.path() / ".codex");
        enable_provider("codex", "~/.codex");
        auto w = f.start();
        ASSERT_TRUE(w) << w.error();
        EXPECT_EQ((*w)->get_status().waiting_for, f.sessions.string());
    }
}

TEST(CodexWatcher, PublishesNewAndChangedRolloutsIncludingNewDayDirectories) {
    CodexFixture f;
    fs::path day = f.sessions / "2025" / "03" / "09";
    write_file(day / ("rollout-2025-03-09T10-00-00-" + kId + ".jsonl"), meta(kId, "/home/dev/old"));
    // Not a year/month/day folder, so the number of folders found stays at 1.
    fs::create_directories(f.sessions / "notes");
    enable_provider("codex", "~/.codex");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();

    auto lines = log_lines("codex");
    EXPECT_EQ(count_lines(lines, "INFO 📂 Found 1 Codex session subdirectories to watch"), 1u);
    EXPECT_EQ(count_lines(lines, "INFO 📁 Watching Codex session directory: " + day.string()), 1u);
    // The line says 2s although the fixture passes 40 ms.
    EXPECT_EQ(count_lines(lines, "INFO ⚙️  Using PollWatcher (checks file changes every 2s) for Codex sessions"), 1u);

    // A day directory that appears after the start (just past midnight).
    const std::string id2 = "11111111-2222-3333-4444-555555555555";
    fs::path next = f.sessions / "2025" / "03" / "10" / ("rollout-2025-03-10T00-00-01-" + id2 + ".jsonl");
    // The slash at the end of the cwd must not count: the project is "beta", not an empty name.
    write_file(next, meta(id2, "/home/dev/work/beta/"));
    ASSERT_TRUE(probe.wait_for_session(id2));
    const auto& e = probe.seen.back();
    EXPECT_EQ(e.project_name, "beta");
    EXPECT_EQ(e.file_path, next);
    EXPECT_EQ(e.file_size, fs::file_size(next));

    // Ids from the content; files outside the layout or not .jsonl are ignored.
    write_file(day / "plain.jsonl", R"({"sessionId":"content-id","cwd":"/"})" "\n");
    // This file and the next two share kId with the one written before the start, so a single
    // count of kId covers all four.
    write_file(f.sessions / "notes" / ("x-" + kId + ".jsonl"), meta(kId, "/a"));
    write_file(day / ("y-" + kId + ".json"), meta(kId, "/a"));
    write_file(day / (".z-" + kId + ".jsonl"), meta(kId, "/a"));
    ASSERT_TRUE(probe.wait_for_session("content-id"));
    EXPECT_EQ(probe.seen.back().project_name, "unknown");
    // A file directly under sessions is accepted, unlike one in the notes folder, though neither
    // is in a day folder.
    write_file(f.sessions / "direct.jsonl", R"({"sessionId":"direct"})" "\n");
    ASSERT_TRUE(probe.wait_for_session("direct"));
    EXPECT_EQ(probe.count(kId), 0u) << "the unchanged file and the misplaced ones are never published";

    EXPECT_EQ(count_lines(log_lines("codex"), "INFO 🆕 New Codex session detected: " + id2), 1u);
}

TEST(CodexWatcher, AFileWithoutAnIdIsSkippedWithAWarning) {
    CodexFixture f;
    fs::path day = f.sessions / "2025" / "03" / "09";
    fs::create_directories(day);
    enable_provider("codex", "~/.codex");
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();
    // Neither name nor content has an id, and a cwd alone is not enough to publish.
    write_file(day / "no-id.jsonl", R"({"cwd":"/w/p"})" "\n");
    ASSERT_TRUE(wait_until([&] {
        return has_line_starting(log_lines("codex"), "WARN ❌ Failed to extract session ID from: " + (day / "no-id.jsonl").string());
    }));
    write_file(day / "marker.jsonl", R"({"sessionId":"marker"})" "\n");
    ASSERT_TRUE(probe.wait_for_session("marker"));
    EXPECT_EQ(probe.seen.size(), probe.count("marker"));
    EXPECT_EQ(probe.count("unknown"), 0u);
}

TEST(CodexWatcher, HonoursTheProjectSelection) {
    CodexFixture f;
    fs::path day = f.sessions / "2025" / "03" / "09";
    fs::create_directories(day);
    enable_provider("codex", "~/.codex", "SELECTED", {"wanted"});
    BusProbe probe(f.bus);
    auto w = f.start();
    ASSERT_TRUE(w) << w.error();
    // Selection goes by the last part of the cwd: "/w/other" gives "other", which is not selected,
    // and "/w/wanted" gives "wanted".
    write_file(day / "a.jsonl", R"({"sessionId":"other","cwd":"/w/other"})" "\n");
    write_file(day / "b.jsonl", R"({"sessionId":"chosen","cwd":"/w/wanted"})" "\n");
    ASSERT_TRUE(probe.wait_for_session("chosen"));
    // The first two files may be found together, in either order, so a third one gives a.jsonl a
    // further round to show up in.
    write_file(day / "c.jsonl", R"({"sessionId":"chosen2","cwd":"/w/wanted"})" "\n");
    ASSERT_TRUE(probe.wait_for_session("chosen2"));
    EXPECT_EQ(probe.count("other"), 0u);
}
