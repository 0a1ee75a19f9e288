#pragma once
// What a repository had checked out at a past moment, for sessions recorded
// after the fact: HEAD's reflog tells where it reaches back that far; before
// it, the newest commit of the branch made at or before that moment.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct git_repository;

namespace korvel::git_history {

struct HeadAt {
    std::optional<std::string> branch;  // short name, "HEAD" when detached
    std::optional<std::string> commit;  // 40 lower-case hex digits; absent before the first commit
};

// One repository, read once and asked about many moments.
class Timeline {
public:
    // Null when `directory` is not the top of a repository with a HEAD.
    static std::unique_ptr<Timeline> open(const std::string& directory);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    HeadAt at(std::int64_t epoch_millis);

    // Commits followed down one branch's first parents, at most.
    static constexpr std::size_t kMaxWalk = 200000;

private:
    Timeline() = default;
    struct Move {
        std::int64_t secs = 0;
        std::string to;  // hex id, empty when none
        std::optional<std::string> from_branch, to_branch;  // of "checkout: moving from A to B"
    };
    struct Chain {
        std::vector<std::pair<std::int64_t, std::string>> commits;  // committer time, id; tip first
        std::string next;  // where the walk goes on; empty when done
    };
    std::optional<std::string> branch_at(std::int64_t secs) const;
    std::optional<std::string> commit_on_branch(const std::optional<std::string>& branch, std::int64_t secs);
    bool exists(const std::string& id) const;

    git_repository* repo_ = nullptr;
    std::vector<Move> moves_;  // newest first
    std::optional<std::string> current_branch_;
    std::map<std::string, Chain> chains_;  // by branch name, "" for HEAD itself
};

// The branch at the session's end and the commits at its start and end;
// all absent without the times or a repository.
struct SessionCommits {
    std::optional<std::string> branch, first_commit, latest_commit;
};
SessionCommits session_commits(Timeline* timeline, std::optional<std::int64_t> start_millis,
                               std::optional<std::int64_t> end_millis);

}  // namespace korvel::git_history
