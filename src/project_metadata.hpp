#pragma once
// What a working directory tells about its project: name, kind and origin
// repository, and the branch and commit checked out there.

#include <optional>
#include <string>

#include "error.hpp"

namespace korvel::project_metadata {

struct ProjectMetadata {
    std::string name;
    std::string cwd;           // the directory exactly as given
    std::string project_type;  // "nodejs", "rust", "python", "go" or "generic"
    std::optional<std::string> github_repo;
};

Result<ProjectMetadata> extract_project_metadata(const std::string& directory);

// GitHub's two SSH address forms in HTTPS form; anything else unchanged.
std::string convert_ssh_to_https(const std::string& url);

// An address without its user-info ("user:token@"), so that credentials
// never reach the database, the logs or the server.
std::string strip_user_info(const std::string& url);

// HEAD's short name ("HEAD" when detached) of the repository at exactly
// this directory; absent on any failure.
std::optional<std::string> extract_git_branch(const std::string& directory);
// The commit id HEAD points to, 40 lower-case hex digits; absent on any failure.
std::optional<std::string> extract_git_commit_hash(const std::string& directory);

// Both of the above from one opening of the repository.
struct GitHead {
    std::optional<std::string> branch, commit;
};
GitHead extract_git_head(const std::string& directory);

}  // namespace korvel::project_metadata
