/*
 * Builds small repositories with the git program and compares what get_commit_diff reports for
 * them with exact texts, counts and contents. Two different commits are compared with each other,
 * or with the working directory on top if the session is active; the same hash given twice means
 * the working directory against that commit. The expected texts fix details a reader of the diff
 * depends on: the header, the ranges, the line ends and the order of the files. Later tests cover
 * the size limits, the error texts for each step and the language derived from a file name.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "git_diff.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::git_diff;

namespace {

const std::string kRule(67, '=');

// A scratch repository driven by the git program.
struct Repo {
    // Must stand before dir, which is built from its path.
    TempHome home;
    fs::path dir = home.path() / "repo";

    Repo() {
        fs::create_directories(dir);
        git("init -q -b main");
    }
    void git(const std::string& args) const {
        // The identity is passed on the command line so that commits work without any user
        // configuration, and autocrlf is off so that files keep the bytes the test wrote. The
        // arguments go through the shell as they are, so a commit message has to be a single word.
        std::string cmd = "cd '" + dir.string() + "' && git -c user.name=t -c user.email=t@e -c core.autocrlf=false " +
                          args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
    }
    void write(const std::string& path, const std::string& content) const { write_file(dir / path, content); }
    std::string commit(const std::string& message) const {
        // With -A deleted and new files are staged too. A commit without changes makes git fail
        // and with it the test, so write something first.
        git("add -A");
        git("commit -q -m " + message);
        return head();
    }
    std::string head() const {
        // The output goes beside the repository and not into it, where it would turn up as an
        // untracked file in the diffs.
        std::string out = (home.path() / "head").string();
        std::string cmd = "cd '" + dir.string() + "' && git rev-parse HEAD > '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::string h = read_file(out);
        while (!h.empty() && h.back() == '\n') h.pop_back();
        return h;
    }
    std::vector<FileDiff> diff(const std::string& first, const std::string& latest, bool active,
                               const DiffLimits& limits = {}) const {
        auto r = get_commit_diff(dir.string(), first, latest, active, std::nullopt, std::nullopt, limits);
        // A failure is recorded and gives an empty list, so the calling test goes on with its next
        // checks.
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
        return r ? *r : std::vector<FileDiff>{};
    }
};

// The part every diff text begins with. The Index line shows the new path, and the old path
// differs from it only for untracked files, where it is /dev/null.
std::string header(const std::string& old_path, const std::string& new_path) {
    return "Index: " + new_path + "\n" + kRule + "\n--- " + old_path + "\t\n+++ " + new_path + "\t\n";
}

// Gives null if no diff has this path; otherwise a pointer into the caller's list, valid as long
// as that list is.
const FileDiff* find(const std::vector<FileDiff>& diffs, const std::string& new_path) {
    for (const auto& d : diffs)
        if (d.new_path == new_path) return &d;
    return nullptr;
}

std::vector<std::string> new_paths(const std::vector<FileDiff>& diffs) {
    std::vector<std::string> out;
    for (const auto& d : diffs) out.push_back(d.new_path);
    return out;
}

}  // namespace

TEST(GitDiff, CommitToCommitGivesEachFileItsTextStatsAndContents) {
    Repo r;
    r.write("a.txt", "one\ntwo\nthree\n");
    r.write("del.txt", "gone\n");
    r.write("ren_old.txt", "moved\n");
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end and leave the file empty.
    r.write("bin.dat", std::string("\0\1\2\3", 4));
    r.write("crlf.txt", "x\r\ny\r\n");
    // A lone e9 byte is é in Latin-1 but not valid UTF-8. The second commit writes the same word
    // in UTF-8.
    r.write("latin.txt", "caf\xe9\n");
    std::string first = r.commit("one");
    r.write("a.txt", "one\n2\nthree\n");
    fs::remove(r.dir / "del.txt");
    fs::rename(r.dir / "ren_old.txt", r.dir / "ren_new.txt");
    r.write("added.rs", "fn main() {}\n");
    r.write("bin.dat", std::string("\0\7\7\7", 4));
    r.write("crlf.txt", "x\r\nz\r\n");
    r.write("latin.txt", "caf\xc3\xa9\n");
    std::string latest = r.commit("two");
    r.write("a.txt", "uncommitted\n");  // a finished session ignores the working directory

    auto diffs = r.diff(first, latest, false);
    // Sorted by path. A rename is not recognised even when the content stays the same: it appears
    // as one added and one deleted file.
    EXPECT_EQ(new_paths(diffs), (std::vector<std::string>{"a.txt", "added.rs", "bin.dat", "crlf.txt", "del.txt",
                                                          "latin.txt", "ren_new.txt", "ren_old.txt"}));

    struct Want {
        const char* path;
        const char* change;
        std::uint32_t add, del;
        bool binary;
    } table[] = {
        {"a.txt", "modified", 1, 1, false},      {"added.rs", "added", 1, 0, false},
        {"bin.dat", "modified", 0, 0, true},     {"crlf.txt", "modified", 1, 1, false},
        {"del.txt", "deleted", 0, 1, false},     {"latin.txt", "modified", 1, 1, false},
        {"ren_new.txt", "added", 1, 0, false},   {"ren_old.txt", "deleted", 0, 1, false},
    };
    for (const auto& w : table) {
        const FileDiff* d = find(diffs, w.path);
        ASSERT_NE(d, nullptr) << w.path;
        // Between commits the old path is filled in even for an added file, unlike for an
        // untracked one.
        EXPECT_EQ(d->old_path, w.path);
        EXPECT_EQ(d->change_type, w.change) << w.path;
        EXPECT_EQ(d->stats.additions, w.add) << w.path;
        EXPECT_EQ(d->stats.deletions, w.del) << w.path;
        EXPECT_EQ(d->is_binary, w.binary) << w.path;
        // Each file has a single text here, whatever the number of changed places in it.
        EXPECT_EQ(d->hunks.size(), 1u) << w.path;
    }

    const FileDiff& a = *find(diffs, "a.txt");
    // One line of three is replaced, so both ranges read 1,3. The text ends without a line feed
    // after the last line.
    EXPECT_EQ(a.hunks[0], header("a.txt", "a.txt") + "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three");
    EXPECT_EQ(a.old_content, "one\ntwo\nthree\n");
    EXPECT_EQ(a.new_content, "one\n2\nthree\n");
    EXPECT_EQ(a.language, std::nullopt);

    const FileDiff& added = *find(diffs, "added.rs");
    // An added file has the empty old range 0,0, and a range of one line is written out as 1,1.
    EXPECT_EQ(added.hunks[0], header("added.rs", "added.rs") + "@@ -0,0 +1,1 @@\n+fn main() {}");
    EXPECT_EQ(added.language, "rust");
    EXPECT_EQ(added.old_content, std::nullopt);
    EXPECT_EQ(added.new_content, "fn main() {}\n");

    const FileDiff& bin = *find(diffs, "bin.dat");
    // A binary file keeps its header but has no ranges or lines, and neither side's content is
    // given.
    EXPECT_EQ(bin.hunks[0], header("bin.dat", "bin.dat"));
    EXPECT_EQ(bin.old_content, std::nullopt);
    EXPECT_EQ(bin.new_content, std::nullopt);

    // The carriage returns stay; only the line feeds go.
    EXPECT_EQ(find(diffs, "crlf.txt")->hunks[0], header("crlf.txt", "crlf.txt") + "@@ -1,2 +1,2 @@\n x\r\n-y\r\n+z\r");

    const FileDiff& del = *find(diffs, "del.txt");
    EXPECT_EQ(del.hunks[0], header("del.txt", "del.txt") + "@@ -1,1 +0,0 @@\n-gone");
    EXPECT_EQ(del.old_content, "gone\n");
    EXPECT_EQ(del.new_content, std::nullopt);

    // An old side that is not UTF-8 only loses its content.
    const FileDiff& latin = *find(diffs, "latin.txt");
    EXPECT_EQ(latin.old_content, std::nullopt);
    EXPECT_EQ(latin.new_content, "caf\xc3\xa9\n");
    // In the diff text the invalid byte becomes the replacement character, ef bf bd, so the text
    // as a whole stays valid UTF-8.
    EXPECT_EQ(latin.hunks[0], header("latin.txt", "latin.txt") + "@@ -1,1 +1,1 @@\n-caf\xef\xbf\xbd\n+caf\xc3\xa9");

    // The JSON keys and their order are what the interface reads.
    EXPECT_EQ(dump_compact(to_json(del)),
              R"({"old_path":"del.txt","new_path":"del.txt","change_type":"deleted","language":null,"hunks":[")" +
                  std::string("Index: del.txt\\n") + kRule +
                  R"(\n--- del.txt\t\n+++ del.txt\t\n@@ -1,1 +0,0 @@\n-gone"],"stats":{"additions":0,"deletions":1},"is_binary":false,"old_content":"gone\n","new_content":null})");
}

TEST(GitDiff, WorkingDirectoryChangesWithUntrackedFilesFirst) {
    Repo r;
    r.write(".gitignore", "*.log\n");
    r.write("staged.txt", "a\n");
    r.write("unstaged.txt", "b\n");
    std::string base = r.commit("base");
    r.write("staged.txt", "a\nA\n");
    r.git("add staged.txt");
    r.write("unstaged.txt", "b\nB\n");
    // Windows line ends and no line end after the last line, to show how the text of an untracked
    // file is put together.
    r.write("new.py", "print(1)\r\nprint(2)");
    r.write("newdir/x/deep.md", "# deep\n");
    r.write("empty.txt", "");
    r.write("bad.txt", "\xff\xfe\n");
    r.write("noise.log", "ignored\n");

    // Equal hashes: the working directory against that commit, active or not.
    for (bool active : {true, false}) {
        auto diffs = r.diff(base, base, active);
        // Untracked files come first, sorted among themselves, then the tracked ones. The ignored
        // log file and the unchanged .gitignore do not appear.
        ASSERT_EQ(new_paths(diffs), (std::vector<std::string>{"bad.txt", "empty.txt", "new.py", "newdir/x/deep.md",
                                                              "staged.txt", "unstaged.txt"}))
            << active;
        // The first four are the untracked files. Their old path is empty, although the header in
        // their text says /dev/null.
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(diffs[i].old_path, "");
            EXPECT_EQ(diffs[i].change_type, "added");
            EXPECT_EQ(diffs[i].stats.deletions, 0u);
        }
        const FileDiff& py = *find(diffs, "new.py");
        // For an untracked file the line ends are made uniform: the carriage return goes, and the
        // last line gets a line feed it did not have. The content further down still has the
        // original bytes.
        EXPECT_EQ(py.hunks[0], header("/dev/null", "new.py") + "@@ -0,0 +1,2 @@\n+print(1)\n+print(2)\n");
        EXPECT_EQ(py.stats.additions, 2u);
        EXPECT_EQ(py.language, "python");
        EXPECT_EQ(py.new_content, "print(1)\r\nprint(2)");
        EXPECT_EQ(py.old_content, std::nullopt);

        const FileDiff& empty = *find(diffs, "empty.txt");
        // No lines to add gives the range 1,0, and the range line stands even though nothing
        // follows it.
        EXPECT_EQ(empty.hunks[0], header("/dev/null", "empty.txt") + "@@ -0,0 +1,0 @@\n");
        EXPECT_EQ(empty.stats.additions, 0u);

        const FileDiff& bad = *find(diffs, "bad.txt");
        // Bytes that are not UTF-8 leave only the header: no range, no additions and no content.
        EXPECT_EQ(bad.hunks[0], header("/dev/null", "bad.txt"));
        EXPECT_EQ(bad.stats.additions, 0u);
        EXPECT_EQ(bad.new_content, std::nullopt);

        EXPECT_EQ(find(diffs, "newdir/x/deep.md")->language, "markdown");

        // A change that is already staged counts just like one that is not.
        const FileDiff& staged = *find(diffs, "staged.txt");
        EXPECT_EQ(staged.hunks[0], header("staged.txt", "staged.txt") + "@@ -1,1 +1,2 @@\n a\n+A");
        EXPECT_EQ(staged.old_content, "a\n");
        EXPECT_EQ(staged.new_content, "a\nA\n");
        EXPECT_EQ(find(diffs, "unstaged.txt")->new_content, "b\nB\n");
    }
}

TEST(GitDiff, ActiveSessionMergesCommitsWithTheWorkingDirectory) {
    Repo r;
    r.write("f.txt", "v1\n");
    r.write("keep.txt", "k\n");
    std::string first = r.commit("one");
    r.write("f.txt", "v2\n");
    r.write("c.txt", "committed\n");
    std::string latest = r.commit("two");
    r.write("f.txt", "v3\n");
    r.write("u.txt", "untracked\n");

    // One diff covers both the commits and the later edits: f.txt goes straight from v1 to v3, and
    // the v2 in between is not shown. The unchanged keep.txt is left out.
    auto active = r.diff(first, latest, true);
    EXPECT_EQ(new_paths(active), (std::vector<std::string>{"u.txt", "c.txt", "f.txt"}));
    const FileDiff& f = *find(active, "f.txt");
    EXPECT_EQ(f.old_content, "v1\n");
    EXPECT_EQ(f.new_content, "v3\n");
    EXPECT_EQ(f.hunks[0], header("f.txt", "f.txt") + "@@ -1,1 +1,1 @@\n-v1\n+v3");
    EXPECT_EQ(find(active, "c.txt")->new_content, "committed\n");

    auto finished = r.diff(first, latest, false);
    EXPECT_EQ(new_paths(finished), (std::vector<std::string>{"c.txt", "f.txt"}));
    EXPECT_EQ(find(finished, "f.txt")->new_content, "v2\n");

    // One commit spelled two ways counts as two hashes.
    std::string abbreviated = latest.substr(0, 10);
    // Both names lead to the same commit, so comparing commits finds nothing. Had the same
    // spelling been given twice, the working directory would have been compared even for a
    // finished session.
    EXPECT_TRUE(r.diff(latest, abbreviated, false).empty());
    EXPECT_EQ(new_paths(r.diff(latest, abbreviated, true)), (std::vector<std::string>{"u.txt", "f.txt"}));
}

TEST(GitDiff, TwoHunksShareOneTextWithoutEndOfFileNotices) {
    Repo r;
    std::string lines;
    // Twenty lines, the last without a line feed, which is where git itself would add a notice
    // about the missing line end.
    for (int i = 1; i <= 20; ++i) lines += "l" + std::to_string(i) + (i < 20 ? "\n" : "");
    r.write("long.txt", lines);
    std::string first = r.commit("one");
    std::string changed = lines;
    // The line feed in the search text keeps it from matching the beginning of l20.
    changed.replace(changed.find("l2\n"), 3, "L2\n");
    changed.replace(changed.find("l20"), 3, "L20");
    r.write("long.txt", changed);
    auto diffs = r.diff(first, first, true);
    ASSERT_EQ(diffs.size(), 1u);
    // Three unchanged lines are kept around each change. The first range is l1 to l5, with one
    // line before the change and three after; the second is l17 to l20. The lines between are too
    // many to join them.
    EXPECT_EQ(diffs[0].hunks[0], header("long.txt", "long.txt") +
                                     "@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n"
                                     "@@ -17,4 +17,4 @@\n l17\n l18\n l19\n-l20\n+L20");
    EXPECT_EQ(diffs[0].stats.additions, 2u);
    EXPECT_EQ(diffs[0].stats.deletions, 2u);
}

TEST(GitDiff, LargeFilesAreTreatedAsBinaryAndContentsStayWithinTheBudget) {
    Repo r;
    std::string big_old(200, 'a'), big_new(200, 'b');
    r.write("big.txt", big_old + "\n");
    r.write("small1.txt", "1\n");
    r.write("small2.txt", "2\n");
    std::string first = r.commit("one");
    r.write("big.txt", big_new + "\n");
    r.write("small1.txt", "one\n");
    r.write("small2.txt", "two\n");
    r.write("zz_untracked_big.txt", big_new + "\n");

    DiffLimits limits;
    // Each big file has 201 bytes with its line feed, so it exceeds the limit of 100, while the
    // small ones are far below it.
    limits.max_file_bytes = 100;
    auto diffs = r.diff(first, first, true, limits);
    const FileDiff& big = *find(diffs, "big.txt");
    EXPECT_TRUE(big.is_binary);
    EXPECT_EQ(big.hunks[0], header("big.txt", "big.txt"));
    EXPECT_EQ(big.old_content, std::nullopt);
    EXPECT_EQ(big.new_content, std::nullopt);
    const FileDiff& ubig = *find(diffs, "zz_untracked_big.txt");
    // The limit holds for untracked files as well, and they keep their /dev/null header.
    EXPECT_TRUE(ubig.is_binary);
    EXPECT_EQ(ubig.hunks[0], header("/dev/null", "zz_untracked_big.txt"));
    EXPECT_EQ(ubig.new_content, std::nullopt);
    EXPECT_EQ(find(diffs, "small1.txt")->new_content, "one\n");

    // Room for three of the four small contents: the last one goes null.
    limits.max_total_content_bytes = 6;
    diffs = r.diff(first, first, true, limits);
    // small1.txt needs 2 bytes for its old and 4 for its new content, which uses up the 6. Nothing
    // is left for small2.txt, so both of its contents are null.
    EXPECT_EQ(find(diffs, "small1.txt")->old_content, "1\n");
    EXPECT_EQ(find(diffs, "small1.txt")->new_content, "one\n");
    EXPECT_EQ(find(diffs, "small2.txt")->old_content, std::nullopt);
    EXPECT_EQ(find(diffs, "small2.txt")->new_content, std::nullopt);
    // The budget limits only the contents; the counts are still worked out from the full files.
    EXPECT_EQ(find(diffs, "small2.txt")->stats.additions, 1u);
}

TEST(GitDiff, FailuresNameTheStep) {
    Repo r;
    r.write("sub/f.txt", "x\n");
    std::string head = r.commit("one");
    struct Case {
        std::string dir, first, latest, prefix;
    } cases[] = {
        {(r.dir / "sub").string(), head, head, "Failed to open git repository at " + (r.dir / "sub").string() + ": "},
        {(r.home.path() / "none").string(), head, head, "Failed to open git repository at "},
        {r.dir.string(), "nope", head, "Failed to find first commit nope: "},
        {r.dir.string(), head, "0123456789abcdef0123456789abcdef01234567",
         "Failed to find latest commit 0123456789abcdef0123456789abcdef01234567: "},
        {r.dir.string(), "HEAD:sub", head, "Failed to peel first commit: "},
    };
    for (const auto& c : cases) {
        auto res = get_commit_diff(c.dir, c.first, c.latest, true, std::nullopt, std::nullopt);
        ASSERT_FALSE(res.ok()) << c.prefix;
        // Finding the prefix at position 0 means that the message begins with it. The next check
        // asks for more text after it, which tells the reason.
        EXPECT_EQ(res.error().rfind(c.prefix, 0), 0u) << res.error();
        EXPECT_GT(res.error().size(), c.prefix.size()) << res.error();
    }
}

TEST(GitDiff, LanguageFromTheExtension) {
    // Only what follows the last dot of the last component counts: types.d.ts is judged by ts, and
    // the .rs of a directory is ignored. Case matters, as README.MD shows, and a name that merely
    // starts with a dot has no extension.
    const std::map<std::string, std::optional<std::string>> cases = {
        {"src/main.rs", "rust"},  {"types.d.ts", "typescript"}, {"lib.h", "cpp"},     {"style.sass", "scss"},
        {"a/b.c", "c"},           {"x.swift", "swift"},         {"run.sh", "bash"},   {"c.yml", "yaml"},
        {"README.MD", std::nullopt}, {"Makefile", std::nullopt}, {".bashrc", std::nullopt},
        {"index.htm", std::nullopt}, {"dir.rs/file", std::nullopt}, {"..", std::nullopt},
        {"x.abcdef", std::nullopt}, {"trailing.", std::nullopt},
    };
    for (const auto& [path, lang] : cases) EXPECT_EQ(detect_language(path), lang) << path;
}
