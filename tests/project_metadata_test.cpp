#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "project_metadata.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::project_metadata;

namespace {

struct Dir {
    TempHome home;
    fs::path dir(const std::string& name, const std::map<std::string, std::string>& files) {
        fs::path d = home.path() / name;
        fs::create_directories(d);
        for (const auto& [f, content] : files) write_file(d / f, content);
        return d;
    }
};

void git(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && git -c user.name=t -c user.email=t@e " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

}  // namespace

TEST(ProjectMetadata, NameAndKindFromTheFirstManifestThatGivesOne) {
    Dir t;
    struct Case {
        std::map<std::string, std::string> files;
        std::string name, kind;
    } cases[] = {
        {{{"package.json", R"({"name":"web"})"}, {"Cargo.toml", "name = \"crate\""}}, "web", "nodejs"},
        {{{"package.json", R"({"name":"  spaced "})"}}, "  spaced ", "nodejs"},
        {{{"package.json", R"({"name":""})"}}, "", "nodejs"},
        {{{"package.json", R"({"name":42})"}, {"Cargo.toml", "[package]\nname = \"crate\""}}, "crate", "rust"},
        {{{"package.json", R"({"name":"x"} trailing)"}, {"Cargo.toml", "name='single'"}}, "single", "rust"},
        {{{"Cargo.toml", "namespace = \"ns\"\n[package]\nname = \"real\""}}, "ns", "rust"},
        {{{"Cargo.toml", "[dependencies]\nname-dep = \"1\"\n[package]\nname = \"p\""}}, "1", "rust"},
        {{{"Cargo.toml", "name = \"\"\nname = \"a=b\""}}, "a", "rust"},
        {{{"Cargo.toml", "name = \"x\" # note\r\n"}}, "x\" # note", "rust"},
        {{{"pyproject.toml", "[build-system]\nname = \"no\"\n[tool.poetry]\nname = \"poetic\""}}, "poetic", "python"},
        {{{"pyproject.toml", "[project]\n\n  name = \"pkg\"  \n"}}, "pkg", "python"},
        {{{"pyproject.toml", "[project.urls]\nname = \"no\""}, {"go.mod", "// c\n\nmodule example.com/a/tool\n"}}, "tool", "go"},
        {{{"go.mod", "module single"}}, "single", "go"},
        {{{"go.mod", "module example.com/slash/"}}, "", "go"},
        {{{"README.md", "hi"}}, "", "generic"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "case" + std::to_string(n++);
        fs::path d = t.dir(name, c.files);
        auto m = extract_project_metadata(d.string());
        ASSERT_TRUE(m.ok()) << name << ": " << m.error();
        EXPECT_EQ(m->name, c.kind == "generic" ? name : c.name) << name;
        EXPECT_EQ(m->project_type, c.kind) << name;
        EXPECT_EQ(m->cwd, d.string());
    }
}

TEST(ProjectMetadata, DirectoryChecksAndFallbackName) {
    Dir t;
    fs::path d = t.dir("plain", {});
    auto slash = extract_project_metadata(d.string() + "/");
    ASSERT_TRUE(slash.ok());
    EXPECT_EQ(slash->name, "plain");
    EXPECT_EQ(slash->cwd, d.string() + "/");

    fs::create_directory_symlink(d, t.home.path() / "link");
    auto via_link = extract_project_metadata((t.home.path() / "link").string());
    ASSERT_TRUE(via_link.ok());
    EXPECT_EQ(via_link->cwd, (t.home.path() / "link").string());
    EXPECT_EQ(via_link->name, "link");

    write_file(t.home.path() / "file", "x");
    EXPECT_EQ(extract_project_metadata((t.home.path() / "file").string()).error(),
              "Path is not a directory: " + (t.home.path() / "file").string());
    EXPECT_EQ(extract_project_metadata("/no/such").error(), "Directory does not exist: /no/such");

    std::string old = fs::current_path();
    fs::current_path(d);
    EXPECT_EQ(extract_project_metadata(".").error(), "Invalid directory name");
    fs::current_path(old);
}

TEST(ProjectMetadata, OriginRemoteFromGitConfig) {
    Dir t;
    struct Case {
        std::string config;
        std::optional<std::string> repo;
    } cases[] = {
        {"[remote \"upstream\"]\n\turl = https://example.com/up.git\n[remote \"origin\"]\n\turl = git@github.com:me/r.git\n",
         "https://github.com/me/r.git"},
        {"[remote 'origin'] # c\n  url = ssh://git@github.com/me/r\n", "https://github.com/me/r"},
        {"[remote \"origin\"]\n\tpushurl = https://p\n\turl =\n\turl = https://ok/x?a=b\n", "https://ok/x?a=b"},
        {"[remote \"origin\"]\n\tfetch = +refs\n[branch \"main\"]\n\turl = https://nope\n", std::nullopt},
        {"[remote \"origin\"]\n\turl = https://alice:tok3n@github.com/me/r.git\n", "https://github.com/me/r.git"},
        {"[remote \"origin\"]\n\turl = https://tok@example.com:8443/x@y\n", "https://example.com:8443/x@y"},
        {"[remote \"origin\"]\n\turl = ssh://git@github.com:22/me/r\n", "ssh://github.com:22/me/r"},
        {"[remote \"origin\"]\n\turl = git@gitlab.com:me/r.git\n", "git@gitlab.com:me/r.git"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path d = t.dir("r" + std::to_string(n++), {{".git/config", c.config}});
        auto m = extract_project_metadata(d.string());
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->github_repo, c.repo) << c.config;
    }
    std::string big = "[remote \"origin\"]\n\turl = https://x/y\n";
    big += std::string(1024 * 1024 + 1 - big.size(), '#');
    fs::path d = t.dir("big", {{".git/config", big}});
    EXPECT_FALSE(extract_project_metadata(d.string())->github_repo);
}

TEST(ProjectMetadata, SshAddressConversion) {
    EXPECT_EQ(convert_ssh_to_https("git@github.com:o/r.git"), "https://github.com/o/r.git");
    EXPECT_EQ(convert_ssh_to_https("ssh://git@github.com/o/r"), "https://github.com/o/r");
    for (const char* same : {"https://github.com/o/r", "git@gitlab.com:o/r", "me@github.com:o/r",
                             "ssh://git@github.com:22/o/r", "GIT@GITHUB.COM:o/r"})
        EXPECT_EQ(convert_ssh_to_https(same), same);
}

TEST(ProjectMetadata, BranchAndCommitOfTheRepositoryAtExactlyThatDirectory) {
    Dir t;
    fs::path repo = t.dir("repo", {{"sub/f", "x"}});
    git(repo, "init -q -b trunk");
    EXPECT_FALSE(extract_git_branch(repo.string()));
    EXPECT_FALSE(extract_git_commit_hash(repo.string()));

    git(repo, "add -A");
    git(repo, "commit -q -m one");
    ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git rev-parse HEAD > .head").c_str()), 0);
    std::string head = read_file(repo / ".head").substr(0, 40);
    EXPECT_EQ(extract_git_branch(repo.string()), "trunk");
    EXPECT_EQ(extract_git_commit_hash(repo.string()), head);
    EXPECT_EQ(extract_git_branch((repo / ".git").string()), "trunk");
    EXPECT_FALSE(extract_git_branch((repo / "sub").string()));
    EXPECT_FALSE(extract_git_commit_hash((repo / "sub").string()));

    git(repo, "checkout -q --detach");
    EXPECT_EQ(extract_git_branch(repo.string()), "HEAD");
    EXPECT_EQ(extract_git_commit_hash(repo.string()), head);
    EXPECT_FALSE(extract_git_branch("/no/such/dir"));
}

TEST(ProjectMetadata, GitFilesThatWouldBlockOrFillMemoryLeaveTheRepositoryAlone) {
    Dir t;
    auto fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    };
    // Sparse: huge to read, nothing on disk.
    auto huge = [](const fs::path& p) {
        std::ofstream(p, std::ios::app).flush();
        fs::resize_file(p, std::uintmax_t(2) << 30);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& repo)> plant;
    } cases[] = {
        {"config is a FIFO", [&](const fs::path& r) { fifo(r / ".git" / "config"); }},
        {"packed-refs is a FIFO", [&](const fs::path& r) { fifo(r / ".git" / "packed-refs"); }},
        {"the branch is a FIFO", [&](const fs::path& r) { fifo(r / ".git" / "refs" / "heads" / "trunk"); }},
        {"the branch is huge", [&](const fs::path& r) { huge(r / ".git" / "refs" / "heads" / "trunk"); }},
        {"HEAD is huge", [&](const fs::path& r) { huge(r / ".git" / "HEAD"); }},
        {"packed-refs is huge", [&](const fs::path& r) { huge(r / ".git" / "packed-refs"); }},
        {"the link file is a FIFO", [&](const fs::path& r) {
             fs::rename(r / ".git", r / "real.git");
             fifo(r / ".git");
         }},
        {"the linked repository's config is a FIFO", [&](const fs::path& r) {
             fs::rename(r / ".git", r / "real.git");
             write_file(r / ".git", "gitdir: real.git\n");
             fifo(r / "real.git" / "config");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path repo = t.dir("r" + std::to_string(n++), {{"f", "x"}});
        git(repo, "init -q -b trunk");
        git(repo, "commit -q --allow-empty -m one");
        ASSERT_EQ(extract_git_branch(repo.string()), "trunk") << c.what;
        c.plant(repo);
        auto head = extract_git_head(repo.string());
        EXPECT_FALSE(head.branch) << c.what;
        EXPECT_FALSE(head.commit) << c.what;
        EXPECT_TRUE(extract_project_metadata(repo.string())) << c.what;
    }

    // A worktree reaches its repository through its link and common directory.
    fs::path main_repo = t.dir("main", {{"f", "x"}});
    git(main_repo, "init -q -b trunk");
    git(main_repo, "commit -q --allow-empty -m one");
    git(main_repo, "worktree add -q -b side ../side");
    EXPECT_EQ(extract_git_branch((main_repo.parent_path() / "side").string()), "side");
    EXPECT_TRUE(extract_git_commit_hash((main_repo.parent_path() / "side").string()));
}
