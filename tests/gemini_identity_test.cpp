/*
 * Checks how a Gemini session is tied to a working directory when it stores only the SHA-256 of
 * that directory's path. Text is cut into candidate paths, a candidate and its ancestors are
 * hashed until one agrees with the stored hash, and the last component of the path found gives the
 * project name. The tests take the steps first alone, then joined in infer_cwd_from_session on
 * small sessions built from JSON text.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/gemini_code/identity.hpp"

using namespace korvel;
namespace gemini = korvel::providers::gemini_code;

namespace {

using Strings = std::vector<std::string>;

// Wraps the given messages array in the other members of a session. Text that does not parse
// throws, so a mistyped case fails the test instead of passing as a session that names no path.
gemini::GeminiSession session_of(const std::string& messages_json) {
    auto s = gemini::parse_session(R"({"sessionId":"s","projectHash":"h","startTime":"t","lastUpdated":"t","messages":)" +
                                   messages_json + "}");
    if (!s) throw std::runtime_error(s.error());
    return std::move(s).value();
}

}  // namespace

TEST(GeminiIdentity, HashIsLowerCaseSha256OfThePathText) {
    EXPECT_EQ(gemini::sha256_hex("/home/u/proj"), "9c09f8055a26c27736ddcc04b4e693afbffd826da1d5a8e76081fdc9244e4c09");
    EXPECT_EQ(gemini::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GeminiIdentity, CandidatePaths) {
    struct Case {
        std::string content;
        Strings candidates;
    };
    // The cases show that the choice is made line by line: /srv/b alone on its line gives nothing,
    // while /tmp/b on a line with a /home/ path is taken. Punctuation stays on the word, as the
    // comma after a.txt does.
    const std::vector<Case> cases = {
        {"--- /home/u/proj/notes.md ---", {"/home/u/proj/notes.md"}},
        {"see /home/u/proj/a.txt, then /tmp/b", {"/home/u/proj/a.txt,", "/tmp/b"}},
        {"look at /opt/work/file", {}},
        {"C:\\x and /Users/me/x.", {"C:\\x", "/Users/me/x."}},
        {"é:\\ab C:\\ D:/x /home/", {"é:\\ab", "/home/"}},  // any first character; "C:\" is 3 bytes
        {"first /home/a\r\nsecond /srv/b\n/home/c\u00a0/d\u3000x", {"/home/a", "/home/c", "/d"}},
        {"/HOME/u/x", {}},
        {"a---b /home/x --- /home/y /z", {"/home/x", "/home/y", "/z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gemini::extract_candidate_paths_from_content(c.content), c.candidates) << c.content;
}

TEST(GeminiIdentity, AncestorWalk) {
    struct Parent {
        const char* path;
        std::optional<std::string> parent;
    };
    // Parents are worked out on the text alone: a final .. is dropped like an ordinary component,
    // while single dots and doubled slashes fall away. An empty parent means the path was one
    // relative component; no parent means the walk is over.
    const Parent parents[] = {
        {"/home/u/proj/src", "/home/u/proj"}, {"/home/u/proj/", "/home/u"}, {"/home", "/"},
        {"src", ""},                          {"/", std::nullopt},         {"", std::nullopt},
        {"//", std::nullopt},                 {"/a//b", "/a"},             {"/a/./b/.", "/a"},
        {"a/b/..", "a/b"},                    {"C:\\x", ""},
    };
    for (const auto& p : parents) {
        auto got = gemini::parent_text(p.path);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, p.parent) << p.path;
    }

    const std::string proj = gemini::sha256_hex("/home/u/proj");
    // The walk hashes main.rs, then src, then proj, where the hash agrees.
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj/src/main.rs", proj), "/home/u/proj");
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj", proj), "/home/u/proj");
    // The trailing separator is hashed as it stands, then the parent /home/u.
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj/", proj), std::nullopt);
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj/", gemini::sha256_hex("/home/u/proj/")), "/home/u/proj/");
    // The root is not accepted as a project directory, although parent_text gives it as the parent
    // of /home.
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj/x", gemini::sha256_hex("/")), std::nullopt);
    EXPECT_EQ(gemini::find_matching_path("C:\\x", gemini::sha256_hex("C:\\x")), "C:\\x");
    EXPECT_EQ(gemini::find_matching_path("/home/u/proj", proj.substr(0, 63) + "X"), std::nullopt);
}

TEST(GeminiIdentity, InferenceLooksWhereTheSessionNamesPaths) {
    const std::string a = "/home/u/a", ha = gemini::sha256_hex(a);
    // The content stays empty, so only the members a case adds can reveal a path. They must begin
    // with a comma.
    auto message = [](const std::string& members) {
        return R"([{"id":"m","timestamp":"t","type":"gemini","content":"")" + members + "}]";
    };
    auto call = [&](const std::string& args) { return message(R"(,"toolCalls":[{"id":"c","name":"n","args":)" + args + "}]"); };
    auto thought = [&](const std::string& subject, const std::string& description) {
        return message(R"(,"thoughts":[{"subject":")" + subject + R"(","description":")" + description +
                       R"(","timestamp":"t"}])");
    };
    struct Case {
        std::string name, messages;
        bool found;
    };
    // A miss does not end the search: in the paths array the number 1 and /opt/x are passed over
    // before /home/u/a/y agrees, and a later message is still read after one that names another
    // project.
    const std::vector<Case> cases = {
        {"absolute_path", call(R"({"absolute_path":"/home/u/a/src/x.rs"})"), true},
        {"a text of paths", call(R"({"paths":[1,"/opt/x","/home/u/a/y"]})"), true},
        {"path", call(R"({"path":"/home/u/a"})"), true},
        {"other keys", call(R"({"file":"/home/u/a/x","absolute_path":7})"), false},
        {"args not an object", call(R"(["/home/u/a"])"), false},
        {"thought description", thought("s", "reading /home/u/a/README"), true},
        {"thought subject", thought("/home/u/a/README", "nothing"), false},
        {"content", R"([{"id":"m","timestamp":"t","type":"user","content":"in /home/u/a/x"}])", true},
        {"content without a marker", R"([{"id":"m","timestamp":"t","type":"user","content":"in /srv/a/x"}])", false},
        {"a later message", R"([{"id":"1","timestamp":"t","type":"user","content":"/home/u/b"},)"
                            R"({"id":"2","timestamp":"t","type":"user","content":"/home/u/a/x"}])", true},
        {"another project only", R"([{"id":"m","timestamp":"t","type":"user","content":"/home/u/b/x"}])", false},
    };
    for (const auto& c : cases) {
        auto got = gemini::infer_cwd_from_session(session_of(c.messages), ha);
        EXPECT_EQ(got, c.found ? std::optional<std::string>(a) : std::nullopt) << c.name;
    }
}

TEST(GeminiIdentity, ProjectNames) {
    EXPECT_EQ(*gemini::get_project_name_from_path("/home/u/proj/"), "proj");
    EXPECT_EQ(*gemini::get_project_name_from_path("relative/dir"), "dir");
    // These have no last component that could serve as a name; a path ending in .. is refused and
    // not resolved to its parent.
    for (const char* bad : {"/", "", "/home/u/.."}) {
        auto r = gemini::get_project_name_from_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Could not extract project name from path");
    }
    // At most eight characters of the hash are kept, and they are counted as characters, not
    // bytes: nine é of two bytes each are cut to eight, not to four.
    EXPECT_EQ(gemini::fallback_project_name("9c09f8055a26c277"), "gemini-9c09f805");
    EXPECT_EQ(gemini::fallback_project_name("abc"), "gemini-abc");
    EXPECT_EQ(gemini::fallback_project_name("ééééééééé"), "gemini-éééééééé");
}
