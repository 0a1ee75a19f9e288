#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "opencode_test_util.hpp"
#include "providers/opencode/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using korvel::providers::opencode::ChangeMapper;
using korvel::providers::opencode::FollowedProjects;
using korvel::providers::opencode::OpenCodeWatcher;
namespace oc = korvel::providers::opencode;

namespace {

struct OpenCodeFixture {
    TempHome home;
    fs::path data = home.path() / ".local" / "share" / "opencode";
    OpenCodeTree tree{data / "storage"};
    events::EventBus bus{1000};
    std::shared_ptr<upload_queue::UploadQueue> queue = std::make_shared<upload_queue::UploadQueue>();

    fs::path cached(const std::string& id) const { return home.korvel() / "cache" / "opencode" / (id + ".jsonl"); }
    Result<std::unique_ptr<OpenCodeWatcher>> start(std::vector<std::string> projects) {
        return OpenCodeWatcher::create(projects, queue, bus);
    }
    // A session of a project with one text message.
    void write_session(const std::string& project, const std::string& id, const std::string& text) const {
        tree.session(project, id);
        tree.message(id, id + "-m", "user", {{"created", 1700000000000}});
        tree.text_part(id + "-m", id + "-p", text, 1700000000000);
    }
};

}  // namespace

TEST(OpenCodeWatcher, ConstructionRefusesBadSettingsWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(OpenCodeFixture&)> prepare;
        std::vector<std::string> projects;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no settings", [](OpenCodeFixture&) {}, {"app"}, "OpenCode provider is not enabled"},
        // A missing home that names a place is waited for (tool_installed_later_test).
        {"relative home missing", [](OpenCodeFixture&) { enable_provider("opencode", "nowhere"); }, {"app"},
         "OpenCode home directory does not exist: nowhere"},
        {"no selected name offered",
         [](OpenCodeFixture& f) {
             f.tree.project("p", "/w/app");
             enable_provider("opencode", "~/.local/share/opencode", "SELECTED", {"app"});
         },
         {"other"}, "No valid projects selected for watching"},
        {"projects unlistable",
         [](OpenCodeFixture& f) {
             f.tree.raw("project", "a file");
             enable_provider("opencode", "~/.local/share/opencode");
         },
         {}, "Failed to discover projects: Failed to read project directory: "},
    };
    for (const auto& c : cases) {
        OpenCodeFixture f;
        c.prepare(f);
        auto w = f.start(c.projects);
        ASSERT_FALSE(w) << c.name;
        std::string expected = c.expected;
        if (auto at = expected.find("@HOME@"); at != std::string::npos) expected.replace(at, 6, f.home.path().string());
        EXPECT_TRUE(w.error().starts_with(expected)) << c.name << ": " << w.error();
        auto lines = log_lines("opencode");
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.front(), "INFO 🔍 Starting OpenCode file monitoring") << c.name;
    }

    // "ALL" over a storage without projects starts, following nothing named.
    OpenCodeFixture f;
    enable_provider("opencode", "~/.local/share/opencode");
    auto w = f.start({});
    ASSERT_TRUE(w) << w.error();
    auto lines = log_lines("opencode");
    EXPECT_EQ(lines.at(1), "INFO 📁 Monitoring 0 OpenCode projects: ");
    EXPECT_EQ(lines.at(2), "INFO 📂 Watching OpenCode storage: " + f.tree.root().string());
}

TEST(OpenCodeWatcher, MappingOfChangedPaths) {
    OpenCodeFixture f;
    f.tree.project("p1", "/w/app");
    f.tree.project("p2", "/w/other");
    f.tree.session("p1", "s1");
    f.tree.session("p2", "s2");
    f.tree.message("s1", "m1", "user", {});
    f.tree.message("s2", "m2", "user", {});
    oc::OpenCodeParser parser(f.tree.root());
    FollowedProjects selected{false, {"app"}};
    FollowedProjects all{true, {}};
    const fs::path r = f.tree.root();
    struct Case {
        fs::path path;
        std::optional<std::pair<std::string, std::string>> selected_result, all_result;  // session, project
    };
    using P = std::pair<std::string, std::string>;
    const std::vector<Case> cases = {
        {r / "session/p1/s1.json", P{"s1", "p1"}, P{"s1", "p1"}},
        {r / "session/p2/s2.json", std::nullopt, P{"s2", "p2"}},
        {r / "session/p1/s1.jsn", std::nullopt, std::nullopt},
        {r / "session/p1/.s1.json", std::nullopt, std::nullopt},
        {r / "session/s1.json", std::nullopt, std::nullopt},
        {r / "message/s1/m1.json", P{"s1", "p1"}, P{"s1", "p1"}},
        {r / "message/s2/m2.json", std::nullopt, P{"s2", "p2"}},
        {r / "message/s9/m9.json", std::nullopt, std::nullopt},
        {r / "part/m1/x.json", P{"s1", "p1"}, P{"s1", "p1"}},
        {r / "part/m2/x.json", std::nullopt, P{"s2", "p2"}},
        {r / "part/m9/x.json", std::nullopt, std::nullopt},
        {r / "project/p1.json", std::nullopt, std::nullopt},
        {r / "other/p1/s1.json", std::nullopt, std::nullopt},
        {f.home.path() / "session/p1/s1.json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        for (bool use_all : {false, true}) {
            ChangeMapper mapper(f.tree.root(), parser, use_all ? all : selected);
            auto ev = mapper.map(c.path);
            const auto& expected = use_all ? c.all_result : c.selected_result;
            ASSERT_EQ(ev.has_value(), expected.has_value()) << c.path << (use_all ? " (all)" : "");
            if (!ev) continue;
            EXPECT_EQ(ev->session_id, expected->first) << c.path;
            EXPECT_EQ(ev->project_id, expected->second) << c.path;
            EXPECT_EQ(ev->paths, std::vector<fs::path>{c.path});
        }
    }
}

TEST(OpenCodeWatcher, QuietSessionsAreConvertedOncePublishedAndLogged) {
    OpenCodeFixture f;
    f.tree.project("p1", "/w/app");
    f.tree.project("p2", "/w/other");
    enable_provider("opencode", "~/.local/share/opencode", "SELECTED", {"app"});
    BusProbe probe(f.bus);
    auto w = f.start({"app", "other"});
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(log_lines("opencode").at(1), "INFO 📁 Monitoring 1 OpenCode projects: app");

    // Many files of one session, and the session record and messages of a
    // project not selected.
    f.write_session("p2", "s-other", "not followed");
    f.write_session("p1", "s1", "hello");
    for (int i = 0; i < 5; ++i) f.tree.text_part("s1-m", "more" + std::to_string(i), "x", 1700000000001 + i);
    auto last_write = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.wait_for_session("s1"));
    EXPECT_GE(std::chrono::steady_clock::now() - last_write, std::chrono::seconds(2));
    const auto ev = probe.seen.back();
    EXPECT_EQ(probe.providers.back(), "opencode");
    EXPECT_EQ(ev.project_name, "app");
    EXPECT_EQ(ev.file_path, f.cached("s1"));
    EXPECT_EQ(ev.file_size, fs::file_size(f.cached("s1")));
    EXPECT_NE(read_file(f.cached("s1")).find("\"text\":\"hello\""), std::string::npos);

    // A later change: one more event; the first session's count stays 1,
    // and the unselected session was never converted.
    f.write_session("p1", "s2", "second");
    ASSERT_TRUE(probe.wait_for_session("s2"));
    EXPECT_EQ(probe.count("s1"), 1u);
    EXPECT_EQ(probe.count("s-other"), 0u);
    EXPECT_FALSE(fs::exists(f.cached("s-other")));

    auto lines = log_lines("opencode");
    const std::string size = std::to_string(fs::file_size(f.cached("s1")));
    EXPECT_EQ(count_lines(lines, "INFO 📝 Aggregated session s1 → " + f.cached("s1").string() + " (" + size +
                                     " bytes, project: app)"),
              1u);

    (*w)->stop();
    EXPECT_FALSE((*w)->get_status().is_running);
    w->reset();
    lines = log_lines("opencode");
    EXPECT_EQ(count_lines(lines, "INFO 🛑 Stopping OpenCode file monitoring"), 2u);
    EXPECT_EQ(count_lines(lines, "INFO 🛑 OpenCode file monitoring stopped"), 1u);
}

TEST(OpenCodeWatcher, AFailedConversionIsLoggedOnceAndRetriedAtItsNextChange) {
    OpenCodeFixture f;
    f.tree.project("p1", "/w/app");
    enable_provider("opencode", "~/.local/share/opencode");
    BusProbe probe(f.bus);
    auto w = f.start({});
    ASSERT_TRUE(w) << w.error();

    f.write_session("p1", "s1", "hello");
    fs::path broken = f.tree.raw("part/s1-m/broken.json", R"({"id":"b","type":"text"})");
    // A FIFO among the parts is refused at once, never waited on.
    ASSERT_EQ(::mkfifo((f.tree.root() / "part" / "s1-m" / "fifo.json").c_str(), 0600), 0);
    const std::string prefix = "ERROR Failed to aggregate session s1: Failed to parse OpenCode session s1: Failed to ";
    ASSERT_TRUE(wait_until([&] { return has_line_starting(log_lines("opencode"), prefix); }));

    // Other sessions go on meanwhile; several passes later the error is
    // still logged once.
    f.write_session("p1", "marker", "m");
    ASSERT_TRUE(probe.wait_for_session("marker"));
    std::size_t errors = 0;
    for (const auto& l : log_lines("opencode"))
        if (l.starts_with(prefix)) ++errors;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(probe.count("s1"), 0u);

    // The next change of the session converts it.
    fs::remove(f.tree.root() / "part" / "s1-m" / "fifo.json");
    write_file(broken, R"({"id":"b","type":"text","messageID":"s1-m","sessionID":"s1","text":"fixed"})");
    ASSERT_TRUE(probe.wait_for_session("s1"));
    EXPECT_NE(read_file(f.cached("s1")).find("fixed"), std::string::npos);
}

TEST(OpenCodeWatcher, WithAllANewProjectIsFollowed) {
    OpenCodeFixture f;
    enable_provider("opencode", "~/.local/share/opencode");
    BusProbe probe(f.bus);
    auto w = f.start({});
    ASSERT_TRUE(w) << w.error();
    f.tree.project("new", "/w/brand-new");
    f.write_session("new", "s-new", "first");
    ASSERT_TRUE(probe.wait_for_session("s-new"));
    EXPECT_EQ(probe.seen.back().project_name, "brand-new");
}

TEST(OpenCodeWatcher, BigSessionsAreConvertedBesideTheOthersAndAnOversizePartIsNamedOnce) {
    OpenCodeFixture f;
    f.tree.project("p1", "/w/app");
    enable_provider("opencode", "~/.local/share/opencode");
    BusProbe probe(f.bus);
    auto w = f.start({});
    ASSERT_TRUE(w) << w.error();

    // More than the watcher's own thread reads of one session, and a part
    // past the bound of one record, which is left out.
    const std::string long_text(12u << 20, 'x');
    f.write_session("p1", "big", long_text);
    const fs::path huge = f.tree.raw("part/big-m/huge.json", "{");
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(oc::kRecordFileBytes + 1)), 0);
    f.write_session("p1", "small", "hello");
    ASSERT_TRUE(probe.wait_for_session("small"));
    ASSERT_TRUE(probe.wait_for_session("big"));
    // The first conversion may have met the long part half written; the
    // change that finishes it converts the session again.
    EXPECT_TRUE(wait_until([&] { return read_file(f.cached("big")).find(long_text) != std::string::npos; }));

    // Later changes of the big session convert it again; the part is named
    // once while its size stays.
    f.tree.text_part("big-m", "more", "and more", 1700000000001);
    ASSERT_TRUE(wait_until([&] { return read_file(f.cached("big")).find("and more") != std::string::npos; }));
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(oc::kRecordFileBytes + 2)), 0);
    ASSERT_TRUE(wait_until([&] {
        std::size_t n = 0;
        for (const auto& l : log_lines("opencode")) n += l.find(huge.string()) != std::string::npos;
        return n == 2;
    }));
    std::size_t warnings = 0, errors = 0;
    for (const auto& l : log_lines("opencode")) {
        warnings += l.starts_with("WARN ⚠ Skipping OpenCode part " + huge.string() + ": 6710886");
        errors += l.starts_with("ERROR");
    }
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(errors, 0u);
}

// A session resumed after its folders went quiet (they give their watches
// back and are not looked at): its record, which changes with every
// message, brings its message folder back, so what is written there next
// is recorded live.
TEST(OpenCodeWatcher, ASessionResumedAfterItsFoldersWentQuietIsFollowedAgain) {
    OpenCodeFixture f;
    f.tree.project("p1", "/w/app");
    f.write_session("p1", "s1", "hello");
    {
        const std::time_t then = std::time(nullptr) - 3600;
        timespec old[2] = {{then, 0}, {then, 0}};
        std::vector<fs::path> all;
        for (auto& e : fs::recursive_directory_iterator(f.tree.root())) all.push_back(e.path());
        for (auto it = all.rbegin(); it != all.rend(); ++it) ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), old, 0), 0);
    }
    enable_provider("opencode", "~/.local/share/opencode");
    BusProbe probe(f.bus);
    auto w = f.start({});
    ASSERT_TRUE(w) << w.error();
    f.write_session("p1", "marker", "m");
    ASSERT_TRUE(probe.wait_for_session("marker"));

    f.tree.session("p1", "s1", {{"title", "resumed"}});
    ASSERT_TRUE(probe.wait_for_session("s1"));
    const std::size_t before = probe.count("s1");
    f.tree.message("s1", "s1-m2", "assistant", {{"created", 1700000009000}});
    EXPECT_TRUE(probe.wait_for([&](const auto& v) { return BusProbe::count("s1", v) > before; }));
}
