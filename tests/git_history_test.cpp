/*
 * Checks how a Timeline turns a moment into the commit and branch that HEAD held then. A fixture
 * builds a small repository with two branches whose commits and checkouts fall at fixed seconds.
 * The tests open a Timeline with the reflog whole, removed or cut at the front, and compare its
 * answers at chosen seconds. Each change to the logs comes before the Timeline that should see it
 * is opened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "git_history.hpp"
#include "git_test_repo.hpp"

using namespace korvel;
using namespace korvel::test;
using git_history::Timeline;

namespace {

// main: A at 1000, B at 2000; feature from B at 3000 with F at 4000; back to
// main at 5000 and M at 6000.
struct Branches {
    // Members are initialised in this order, and repo takes its path from home, so home must stay
    // first.
    TempHome home;
    TimedRepo repo{home.path() / "repo"};
    std::string a, b, f, m;
    Branches() {
        a = repo.commit(1000, "x.txt", "a\n");
        b = repo.commit(2000, "x.txt", "b\n");
        repo.git(3000, "checkout -q -b feature");
        f = repo.commit(4000, "x.txt", "f\n");
        repo.git(5000, "checkout -q main");
        m = repo.commit(6000, "x.txt", "m\n");
    }
    std::string at(Timeline& t, std::int64_t secs) {
        // Timeline counts in milliseconds and the fixture in seconds, so 1500 is asked as 1500000.
        auto h = t.at(secs * 1000);
        return h.commit.value_or("none") + " " + h.branch.value_or("none");
    }
};

}  // namespace

TEST(GitHistory, ReflogGivesWhatHeadHeldAndTheBranchWalkFillsWhatItDoesNotReach) {
    Branches r;
    const std::string none = "none";
    struct Case {
        std::int64_t secs;
        std::string with_reflog, without_reflog;
    };
    const std::vector<Case> cases = {
        {500, none + " main", none + " main"},  // before the first commit
        {1000, r.a + " main", r.a + " main"},   // at a commit's second
        {1500, r.a + " main", r.a + " main"},
        {2500, r.b + " main", r.b + " main"},
        {3500, r.b + " feature", r.b + " main"},
        {4500, r.f + " feature", r.b + " main"},  // only the reflog knows the other branch
        {5500, r.b + " main", r.b + " main"},
        {9000, r.m + " main", r.m + " main"},
    };
    auto with = Timeline::open(r.repo.dir.string());
    ASSERT_TRUE(with);
    for (const auto& c : cases) EXPECT_EQ(r.at(*with, c.secs), c.with_reflog) << c.secs;

    // With no logs the branch walk answers: at 4500 it gives B, the latest commit on main by then,
    // as F lies on feature.
    r.repo.drop_reflog();
    auto without = Timeline::open(r.repo.dir.string());
    ASSERT_TRUE(without);
    for (const auto& c : cases) EXPECT_EQ(r.at(*without, c.secs), c.without_reflog) << c.secs;
}

TEST(GitHistory, AReflogThatStartsLaterAnswersOnlyFromItsStart) {
    Branches r;
    // Keep the entries from the checkout at 3000 on, as a clone made then would.
    fs::path log = r.repo.dir / ".git" / "logs" / "HEAD";
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 6u);
    std::string kept;
    // The six entries are A, B, checkout, F, checkout and M, so index 2 is the checkout at 3000.
    for (std::size_t i = 2; i < lines.size(); ++i) kept += lines[i] + "\n";
    write_file(log, kept);
    auto t = Timeline::open(r.repo.dir.string());
    ASSERT_TRUE(t);
    EXPECT_EQ(r.at(*t, 1500), r.a + " main");
    EXPECT_EQ(r.at(*t, 4500), r.f + " feature");
    EXPECT_EQ(r.at(*t, 5500), r.b + " main");
}

TEST(GitHistory, SessionCommitsAndPlacesWithoutHistory) {
    Branches r;
    auto t = Timeline::open(r.repo.dir.string());
    ASSERT_TRUE(t);
    // first_commit is what HEAD held when the window opened, not the first commit made inside it:
    // A at 1500, then F at 4500.
    auto c = git_history::session_commits(t.get(), 1500 * 1000, 4500 * 1000);
    EXPECT_EQ(c.first_commit, r.a);
    EXPECT_EQ(c.latest_commit, r.f);
    EXPECT_EQ(c.branch, "feature");
    // At 100 nothing was committed yet, so the start stays empty while the end is still filled.
    auto before = git_history::session_commits(t.get(), 100 * 1000, 1500 * 1000);
    EXPECT_FALSE(before.first_commit);
    EXPECT_EQ(before.latest_commit, r.a);
    EXPECT_FALSE(git_history::session_commits(t.get(), std::nullopt, std::nullopt).latest_commit);
    EXPECT_FALSE(git_history::session_commits(nullptr, 1, 2).latest_commit);

    EXPECT_FALSE(Timeline::open((r.home.path() / "nowhere").string()));
    // A repository without commits answers, with nothing.
    TimedRepo empty(r.home.path() / "empty");
    auto e = Timeline::open(empty.dir.string());
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->at(1000).commit);
}
