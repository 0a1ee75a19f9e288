/*
 * Runs the Gemini project scan on a temporary home and checks the list it returns together with
 * the registry file it leaves behind. Each directory under .gemini/tmp is named after a path hash;
 * the scan turns that hash into a name from the registry, from a chat or from a .project_root
 * note, and otherwise falls back to a shortened hash. Names that were resolved are written to the
 * registry, so a second scan depends on what the first one stored. The tests build the tree, scan,
 * and then read the registry both as text and through its own loader.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "providers/registry.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace gemini = korvel::providers::gemini_code;

namespace {

// Sets the access and modification time to a whole second. The ASSERT leaves only this helper, not
// the calling test, though the test is still marked as failed.
void set_mtime(const fs::path& p, std::int64_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a chat with one user message. The hash is a parameter of its own so that a chat can be
// put in a directory whose name disagrees with it.
std::string chat(const std::string& project_hash, const std::string& content) {
    ojson msg = {{"id", "m"}, {"timestamp", "t"}, {"type", "user"}, {"content", content}};
    ojson doc = {{"sessionId", "s"}, {"projectHash", project_hash}, {"startTime", "t"}, {"lastUpdated", "t"},
                 {"messages", ojson::array({msg})}};
    return doc.dump();
}

// The order of the members matters: home must exist before the paths built from it, and proj
// before the hash taken from it.
struct GeminiTree {
    TempHome home;
    fs::path gemini = home.path() / ".gemini";
    fs::path tmp = gemini / "tmp";
    const std::string proj = "/home/u/proj";
    // The member gemini does not hide the namespace here, because a name before :: is looked up
    // only among namespaces and types.
    const std::string hash = gemini::sha256_hex(proj);
    fs::path registry() const { return home.korvel() / "providers" / "gemini-code-projects.json"; }

    // Goes through the general provider entry point, with a tilde that has to resolve to the
    // temporary home.
    Result<std::vector<ProjectInfo>> scan() { return providers::scan_projects("gemini-code", "~/.gemini"); }
};

// Joins the three fields so that one comparison checks names, paths, times and the order of the
// list. The path of a project is its hash directory name, not the working directory.
std::vector<std::string> paths_of(const std::vector<ProjectInfo>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name + " " + p.path + " " + p.lastModified);
    return out;
}

}  // namespace

TEST(GeminiProjectScan, NamesProjectsThroughTheRegistryAndRemembersThem) {
    GeminiTree t;
    const std::string lost(64, 'b'), foreign(64, 'c');
    write_file(t.tmp / t.hash / "chats" / "session-1.json", chat(t.hash, "edit /home/u/proj/src/a.rs"));
    fs::create_directories(t.tmp / lost);
    // A chat file whose own hash names another project does not name this one.
    write_file(t.tmp / foreign / "chats" / "session-2.json", chat(t.hash, "edit /home/u/proj/src/a.rs"));
    write_file(t.tmp / foreign / "chats" / "notes.json", chat(foreign, "x"));
    write_file(t.tmp / "bin" / "chats" / "session-3.json", chat(t.hash, "/home/u/proj"));
    write_file(t.tmp / "file.txt", "x");
    // The times are set after all writes, because creating an entry in a directory changes that
    // directory's modification time. They lie 100 seconds apart, and the newest is expected first:
    // 1700000200 is 22:16:40.
    set_mtime(t.tmp / t.hash, 1700000000);
    set_mtime(t.tmp / lost, 1700000200);
    set_mtime(t.tmp / foreign, 1700000100);

    testing::internal::CaptureStderr();
    auto r = t.scan();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // The bin directory is left out although its chat is well formed, and so is the plain file.
    EXPECT_EQ(paths_of(*r), (std::vector<std::string>{
                                "gemini-bbbbbbbb " + lost + " 2023-11-14T22:16:40+00:00",
                                "gemini-cccccccc " + foreign + " 2023-11-14T22:15:00+00:00",
                                "proj " + t.hash + " 2023-11-14T22:13:20+00:00",
                            }));
    EXPECT_NE(err.find("Warning: Could not resolve project info for " + lost + ": No chats directory found\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("Warning: Could not resolve project info for " + foreign +
                       ": Could not determine project info from sessions\n"),
              std::string::npos) << err;

    // Only the resolved project is remembered, with the file's fixed layout.
    std::string text = read_file(t.registry());
    // A pattern is used because lastSeen differs on each run; the rest of the file has to agree to
    // the character.
    std::regex layout("\\{\n  \"projects\": \\{\n    \"" + t.hash +
                      "\": \\{\n      \"cwd\": \"/home/u/proj\",\n      \"name\": \"proj\",\n      \"lastSeen\": "
                      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00\"\n    \\}\n  \\}\n\\}");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    struct stat st;
    ASSERT_EQ(::stat(t.registry().c_str(), &st), 0);
    // Only the owner may read or write the registry, as it records which directories the user
    // works in.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Later scans take the name from the registry, even with the chats gone
    // or edited to another name; lastSeen is not refreshed.
    fs::remove_all(t.tmp / t.hash / "chats");
    auto reg = gemini::GeminiProjectRegistry::load();
    ASSERT_TRUE(reg) << reg.error();
    auto entry = reg->get_project(t.hash);
    ASSERT_TRUE(entry);
    r = t.scan();
    ASSERT_TRUE(r) << r.error();
    // Searched by path, since removing the chats directory has just changed the modification time
    // the list is ordered by.
    auto it = std::find_if(r->begin(), r->end(), [&](const ProjectInfo& p) { return p.path == t.hash; });
    ASSERT_NE(it, r->end());
    EXPECT_EQ(it->name, "proj");
    EXPECT_EQ(gemini::GeminiProjectRegistry::load()->get_project(t.hash), entry);
}

TEST(GeminiProjectScan, MissingDirectoriesAndEmptyRegistry) {
    GeminiTree t;
    auto r = t.scan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Gemini home directory not found: " + t.gemini.string());
    fs::create_directories(t.gemini);
    r = t.scan();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(t.registry()));  // no tmp: the registry is not touched

    fs::create_directories(t.tmp);
    ASSERT_TRUE(t.scan());
    EXPECT_EQ(read_file(t.registry()), "{\n  \"projects\": {}\n}");
    // Unknown members beside projects are accepted, while a document without projects is refused
    // in the next test.
    auto empty = gemini::GeminiProjectRegistry::parse(R"({"projects":{},"other":1})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->projects().empty());
}

TEST(GeminiProjectScan, UnreadableRegistryIsMovedAsideAndDiscoveryStartsEmpty) {
    // In turn: no JSON, no projects member, an entry without lastSeen, the same hash twice, and a
    // cwd of the wrong type.
    const char* broken[] = {
        "{not json",
        "{}",
        R"({"projects":{"h":{"cwd":"/a","name":"a"}}})",
        R"({"projects":{"h":{"cwd":"/a","name":"a","lastSeen":"t"},"h":{"cwd":"/b","name":"b","lastSeen":"t"}}})",
        R"({"projects":{"h":{"cwd":1,"name":"a","lastSeen":"t"}}})",
    };
    for (const char* text : broken) {
        // Each case gets a fresh home, so that exactly one file moved aside and one log line can
        // be expected.
        GeminiTree t;
        write_file(t.tmp / t.hash / "chats" / "session-1.json", chat(t.hash, "/home/u/proj/x"));
        write_file(t.registry(), text);
        // Asked before the scan, because the scan puts a readable registry in the place of this
        // one.
        ASSERT_FALSE(gemini::GeminiProjectRegistry::load()) << text;

        auto r = t.scan();
        ASSERT_TRUE(r) << text << ": " << r.error();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().name, "proj");
        // The broken file is kept beside the new one, under a name that says why.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(t.registry().parent_path()))
            if (e.path().filename().string().starts_with("gemini-code-projects.json.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read_file(aside[0]), text);
        ASSERT_TRUE(gemini::GeminiProjectRegistry::load()) << text;
        auto warns = log_lines("gemini-code");
        ASSERT_EQ(warns.size(), 1u) << text;
        EXPECT_TRUE(warns[0].starts_with("WARN ⚠ Gemini project registry cannot be read (")) << warns[0];
    }
}

TEST(GeminiProjectScan, TheRootGeminiNotesBesideAProjectNamesItWhenItsHashAgrees) {
    GeminiTree t;
    const std::string liar = gemini::sha256_hex("/home/u/other");
    // The line feed at the end has to be dropped before hashing; otherwise the path would not
    // agree with its directory name.
    write_file(t.tmp / t.hash / ".project_root", t.proj + "\n");
    write_file(t.tmp / liar / ".project_root", "/home/u/not-other\n");
    testing::internal::CaptureStderr();
    auto r = t.scan();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> names;
    // Each name is tagged by its directory and the list then sorted, because both directories are
    // made moments apart and their order by time is not fixed.
    for (const auto& p : *r) names.push_back(p.path == t.hash ? "mine " + p.name : "liar " + p.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"liar " + gemini::fallback_project_name(liar), "mine proj"}));
    auto entry = gemini::GeminiProjectRegistry::load()->get_project(t.hash);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->cwd, t.proj);
}
