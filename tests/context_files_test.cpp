#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

#include "context_files.hpp"
#include "providers/registry.hpp"
#include "test_support.hpp"
#include "util/ignore_rules.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::context_files;
using korvel::ignore_rules::IgnoreFile;
using korvel::ignore_rules::Match;
using korvel::ignore_rules::wildmatch;

namespace {

struct Tree {
    TempHome home;
    fs::path root = home.path() / "proj";
    Tree() { fs::create_directories(root); }
    void write(const std::string& rel, const std::string& content = "text\n") const { write_file(root / rel, content); }
    void git_init(const fs::path& dir) const {
        ASSERT_EQ(std::system(("git init -q '" + dir.string() + "' >/dev/null 2>&1").c_str()), 0);
    }
    std::vector<std::string> scan(const ScanLimits& limits = {}) const {
        auto r = scan_context_files(root.string(), providers::context_file_names(), limits);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
        std::vector<std::string> rel;
        if (r)
            for (const auto& f : *r) rel.push_back(f.relative_path);
        return rel;
    }
};

using Paths_ = std::vector<std::string>;

}  // namespace

TEST(Wildmatch, GitGlobSemantics) {
    struct Case {
        const char* pattern;
        const char* text;
        bool pathname, match;
    } cases[] = {
        {"*.md", "a.md", true, true},
        {"*.md", "d/a.md", true, false},
        {"*.md", "d/a.md", false, true},
        {"a?c", "abc", true, true},
        {"a?c", "a/c", true, false},
        {"**/x", "x", true, true},
        {"**/x", "a/b/x", true, true},
        {"a/**/b", "a/b", true, true},
        {"a/**/b", "a/x/y/b", true, true},
        {"a/**", "a/x/y", true, true},
        {"a/*", "a/x/y", true, false},
        {"a**b", "a/b", true, false},
        {"[a-c]x", "bx", true, true},
        {"[!a-c]x", "bx", true, false},
        {"[^a-c]x", "dx", true, true},
        {"[[:digit:]]z", "7z", true, true},
        {"[[:bogus:]]z", "7z", true, false},
        {"\\*x", "*x", true, true},
        {"\\*x", "ax", true, false},
        {"foo", "foobar", true, false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match) << c.pattern << " vs " << c.text;
}

TEST(IgnoreFile, PatternsAnchorNegateAndMatchDirectoriesOnly) {
    auto f = IgnoreFile::parse(
        "# comment\n"
        "*.log\n"
        "!keep.log\n"
        "build/\n"
        "/top.txt\n"
        "doc/*.md\n"
        "trail  \n"
        "esc\\ \n"
        "\\#hash\r\n");
    struct Case {
        const char* path;
        bool dir;
        Match want;
    } cases[] = {
        {"x.log", false, Match::Ignore},     {"a/b/x.log", false, Match::Ignore},
        {"a/keep.log", false, Match::Include}, {"build", true, Match::Ignore},
        {"a/build", true, Match::Ignore},    {"build", false, Match::None},
        {"top.txt", false, Match::Ignore},   {"a/top.txt", false, Match::None},
        {"doc/x.md", false, Match::Ignore},  {"a/doc/x.md", false, Match::None},
        {"trail", false, Match::Ignore},     {"esc ", false, Match::Ignore},
        {"esc", false, Match::None},         {"#hash", false, Match::Ignore},
        {"comment", false, Match::None},
    };
    for (const auto& c : cases) EXPECT_EQ(f.match(c.path, c.dir), c.want) << c.path;
}

TEST(ContextFiles, FoundInAnyCaseAndSortedByRelativePath) {
    Tree t;
    t.write("z/GEMINI.md", "gemini\n");
    t.write("docs/AGENTS.md", "agents\n");
    t.write("CLAUDE.md", "claude\n");
    t.write("sub/claude.MD");
    t.write("sub/Agents.md");
    t.write(".github/AGENTS.md");
    t.write("CLAUDE.markdown");
    t.write("CLAUDE.md.bak");
    t.write("notes.md");
    EXPECT_EQ(t.scan(), (Paths_{".github/AGENTS.md", "CLAUDE.md", "docs/AGENTS.md", "sub/Agents.md", "sub/claude.MD",
                               "z/GEMINI.md"}));

    auto r = scan_context_files(t.root.string(), providers::context_file_names());
    ASSERT_TRUE(r);
    const ContextFile& top = (*r)[1];
    EXPECT_EQ(top.file_name, "CLAUDE.md");
    EXPECT_EQ(top.file_path, fs::canonical(t.root / "CLAUDE.md").string());
    EXPECT_EQ(top.content, "claude\n");
    EXPECT_EQ(top.size, 7u);
    EXPECT_EQ((*r)[3].file_name, "Agents.md");
    EXPECT_EQ(dump_compact(to_json(top)),
              R"({"file_name":"CLAUDE.md","file_path":")" + top.file_path +
                  R"(","relative_path":"CLAUDE.md","content":"claude\n","size":7})");
}

TEST(ContextFiles, GitIgnoreRulesOnlyInsideARepository) {
    for (bool repo : {true, false}) {
        Tree t;
        if (repo) t.git_init(t.root);
        t.write(".gitignore", "vendor/\n/local/CLAUDE.md\n");
        t.write("vendor/CLAUDE.md");
        t.write("local/CLAUDE.md");
        t.write("kept/CLAUDE.md");
        t.write(".ignore", "scratch\n");
        t.write("scratch/AGENTS.md");
        if (repo)
            EXPECT_EQ(t.scan(), (Paths_{"kept/CLAUDE.md"}));
        else
            EXPECT_EQ(t.scan(), (Paths_{"kept/CLAUDE.md", "local/CLAUDE.md", "vendor/CLAUDE.md"}));
    }
}

TEST(ContextFiles, ParentExcludeAndGlobalIgnoreFilesApply) {
    Tree t;
    // The repository is above the scanned directory; its rules still hold.
    fs::path repo = t.home.path() / "outer";
    t.git_init(repo);
    fs::path proj = repo / "proj";
    write_file(repo / ".gitignore", "proj/gen/\n");
    write_file(repo / ".git/info/exclude", "excluded\n");
    write_file(t.home.path() / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/global-ignore\n");
    write_file(t.home.path() / "global-ignore", "globally\n");
    for (const char* d : {"gen", "excluded", "globally", "fine"}) write_file(proj / d / "AGENTS.md", "a\n");
    // A deeper rule wins over a shallower one.
    write_file(proj / ".gitignore", "!excluded\n");
    auto r = scan_context_files(proj.string(), providers::context_file_names());
    ASSERT_TRUE(r);
    std::vector<std::string> rel;
    for (const auto& f : *r) rel.push_back(f.relative_path);
    EXPECT_EQ(rel, (Paths_{"excluded/AGENTS.md", "fine/AGENTS.md"}));
}

TEST(ContextFiles, LinksObjectsAndBadFiles) {
    Tree t;
    fs::path outside = t.home.path() / "outside";
    write_file(outside / "CLAUDE.md", "outside\n");
    fs::create_directory_symlink(outside, t.root / "linked");
    write_file(t.home.path() / "target.md", "through a link\n");
    fs::create_symlink(t.home.path() / "target.md", t.root / "CLAUDE.md");
    fs::create_directories(t.root / "dangling");
    fs::create_symlink(t.home.path() / "missing.md", t.root / "dangling" / "AGENTS.md");
    t.write("bad/GEMINI.md", "\xff\xfe");
    t.write("good/GEMINI.md", "ok\n");
    t.git_init(t.root);
    t.write(".git/objects/CLAUDE.md");
    t.write(".git/CLAUDE.md");

    auto r = scan_context_files(t.root.string(), providers::context_file_names());
    ASSERT_TRUE(r);
    std::vector<std::string> rel;
    for (const auto& f : *r) rel.push_back(f.relative_path);
    EXPECT_EQ(rel, (Paths_{".git/CLAUDE.md", "CLAUDE.md", "good/GEMINI.md"}));
    EXPECT_EQ((*r)[1].file_path, fs::canonical(t.home.path() / "target.md").string());
    EXPECT_EQ((*r)[1].content, "through a link\n");
}

TEST(ContextFiles, WalkStopsAtItsBoundsWithTheShallowFilesFirst) {
    Tree t;
    t.write("CLAUDE.md");
    std::string deep = "d";
    for (int i = 0; i < 30; ++i) deep += "/d";
    t.write(deep + "/AGENTS.md");
    EXPECT_EQ(t.scan().size(), 2u);

    ScanLimits few;
    few.max_entries = 3;
    EXPECT_EQ(t.scan(few), (Paths_{"CLAUDE.md"}));

    ScanLimits no_time;
    no_time.max_duration = std::chrono::milliseconds(0);
    EXPECT_TRUE(t.scan(no_time).empty());

    ScanLimits one_file;
    one_file.max_files = 1;
    EXPECT_EQ(t.scan(one_file), (Paths_{"CLAUDE.md"}));

    ScanLimits small;
    small.max_file_bytes = 3;
    EXPECT_TRUE(t.scan(small).empty());
}

TEST(ContextFiles, RefusesWhatIsNoDirectory) {
    Tree t;
    t.write("file.txt");
    std::string file = (t.root / "file.txt").string();
    std::string missing = (t.root / "missing").string();
    EXPECT_EQ(scan_context_files(file, providers::context_file_names()).error(), "Path is not a directory: " + file);
    EXPECT_EQ(scan_context_files(missing, providers::context_file_names()).error(), "Directory does not exist: " + missing);
    EXPECT_TRUE(t.scan().empty());
}
