/*
 * Finds the folder that holds a provider's files and decides which of its projects pass, both from
 * the provider's settings.
 */
#include "providers/homes.hpp"

#include <algorithm>

#include "util/paths.hpp"

namespace korvel::providers {

namespace fs = std::filesystem;

std::optional<fs::path> default_home(const ProviderFacts& p) {
    auto home = Paths::current().home;
    if (!home) return std::nullopt;
    return *home / p.default_home;
}

std::optional<fs::path> resolve_home(const ProviderFacts& p, const std::string& configured) {
    std::vector<fs::path> candidates{config::expand_tilde(configured)};
    // With no home known for the user, the configured path is the only candidate.
    if (auto d = default_home(p)) candidates.push_back(*d);
    for (const auto& c : candidates)
        if (path_exists(c)) return c;
    return std::nullopt;
}

ProjectSelection project_selection_of(const ProviderConfig& config) {
    // The match is exact: "all" or an empty text gives Selected.
    return config.projectSelection == "ALL" ? ProjectSelection::All : ProjectSelection::Selected;
}

ProjectFilter::ProjectFilter(const ProviderConfig& config)
    : all_(project_selection_of(config) == ProjectSelection::All), selected_(config.selectedProjects) {}

bool ProjectFilter::allows(std::string_view project) const {
    // Under Selected an empty list lets nothing through; a name must match whole, case included.
    return all_ || std::find(selected_.begin(), selected_.end(), project) != selected_.end();
}

}  // namespace korvel::providers
