#pragma once
// Where a provider's files are and which of its projects its settings let
// through: leaf helpers of the watchers and scans, knowing the catalog only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/catalog.hpp"
#include "settings.hpp"

namespace korvel::providers {

// The provider's default home below the current user's home.
std::optional<std::filesystem::path> default_home(const ProviderFacts& p);

// Where a provider's files are: the configured home when it exists, else the
// default one; nothing when neither exists.
std::optional<std::filesystem::path> resolve_home(const ProviderFacts& p, const std::string& configured);

enum class ProjectSelection { All, Selected };
ProjectSelection project_selection_of(const ProviderConfig& config);

// The one rule for which projects a provider's settings let through.
class ProjectFilter {
public:
    explicit ProjectFilter(const ProviderConfig& config);
    bool all() const { return all_; }
    bool allows(std::string_view project) const;
    const std::vector<std::string>& selected() const { return selected_; }

private:
    bool all_;
    std::vector<std::string> selected_;
};

}  // namespace korvel::providers
