// Checks that the native sources include downwards only: every file of src/
// belongs to a unit (a folder, or a file of its own where the table says so),
// each unit sits on a tier, and a file may include its own unit's files and
// those of units on lower tiers, nothing else. A file in no unit of the table
// fails the check too, so a new folder or top-level file is placed on a tier
// before it is used. It also lists include cycles between the files of one
// folder (a.cpp includes b.hpp and b.cpp includes a.hpp), which the tiers
// cannot see.
//   korvel_include_layers <src dir>
// Exits 1 and names each include that goes against the table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tiers, lowest first. A unit is a folder of src/ ("util"), a file of
// src/ by its name without extension ("logging"), a provider's folder (each
// on the tier of "providers/*"), or one of the files named in kFileUnits.
const std::vector<std::vector<std::string>> kTiers = {
    // Leaves: results and their errors, the provider catalog's table (which
    // the lower layers may read), the one-shot broadcast signal.
    {"error", "providers/catalog", "events/broadcast"},
    {"util", "runtime", "shutdown"},
    {"json", "git_history"},
    {"emitter", "log_entry", "activity_log_entry", "git_diff"},
    {"logging"},
    {"settings", "recording_pause", "auth_server", "context_files", "net"},
    {"config_watcher", "project_metadata", "updater", "providers/homes"},
    // Where a session file may be read from, for the uploads and the commands.
    {"providers/session_paths"},
    // The store records sessions without knowing any provider.
    {"database"},
    {"events", "session_info"},
    {"upload_queue"},
    // What the providers share, below each provider's own folder; no
    // provider includes another's.
    {"providers"},
    {"providers/*", "commands"},
    // The registry alone names every provider's folder.
    {"providers/registry.cpp", "app"},
    // The two hosts; only shell/ talks to GTK and WebKit.
    {"headless", "shell"},
};

// Files that are a unit of their own rather than part of their folder's.
const std::map<std::string, std::string> kFileUnits = {
    {"providers/catalog.hpp", "providers/catalog"},
    {"providers/catalog.cpp", "providers/catalog"},
    {"events/broadcast.hpp", "events/broadcast"},
    {"providers/registry.cpp", "providers/registry.cpp"},
    {"providers/homes.hpp", "providers/homes"},
    {"providers/homes.cpp", "providers/homes"},
    {"providers/session_paths.hpp", "providers/session_paths"},
    {"providers/session_paths.cpp", "providers/session_paths"},
};

bool is_source(const fs::path& p) {
    const auto e = p.extension();
    return e == ".cpp" || e == ".hpp" || e == ".h";
}

std::string unit_of(const std::string& rel) {
    if (auto it = kFileUnits.find(rel); it != kFileUnits.end()) return it->second;
    const auto slash = rel.find('/');
    if (slash == std::string::npos) return fs::path(rel).stem().string();
    const std::string top = rel.substr(0, slash);
    // Each provider's folder is a unit of its own ("providers/codex/"), all
    // on the tier of "providers/*".
    if (const auto sub = rel.find('/', slash + 1); top == "providers" && sub != std::string::npos)
        return rel.substr(0, sub + 1);
    return top;
}

std::optional<std::size_t> tier_of(std::string unit) {
    if (unit.rfind("providers/", 0) == 0 && unit.back() == '/') unit = "providers/*";
    for (std::size_t i = 0; i < kTiers.size(); ++i)
        if (std::find(kTiers[i].begin(), kTiers[i].end(), unit) != kTiers[i].end()) return i;
    return std::nullopt;
}

// The quoted includes of a file, with their line numbers.
std::vector<std::pair<int, std::string>> includes_of(const fs::path& file) {
    std::vector<std::pair<int, std::string>> out;
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#') continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
        const auto open = line.find('"', i + 7);
        if (open == std::string::npos) continue;
        const auto close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        out.emplace_back(n, line.substr(open + 1, close - open - 1));
    }
    return out;
}

// A file and its header are one component: "database/recording".
std::string component_of(const std::string& rel) { return (fs::path(rel).parent_path() / fs::path(rel).stem()).string(); }

// Cycles (strongly connected sets of more than one) in a graph of components.
std::vector<std::vector<std::string>> cycles_of(const std::map<std::string, std::set<std::string>>& graph) {
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::vector<std::string>> out;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        if (auto it = graph.find(v); it != graph.end())
            for (const auto& w : it->second) {
                if (!index.count(w)) {
                    visit(w);
                    low[v] = std::min(low[v], low[w]);
                } else if (on_stack.count(w)) {
                    low[v] = std::min(low[v], index[w]);
                }
            }
        if (low[v] != index[v]) return;
        std::vector<std::string> members;
        for (;;) {
            std::string w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            members.push_back(w);
            if (w == v) break;
        }
        if (members.size() > 1) {
            std::sort(members.begin(), members.end());
            out.push_back(members);
        }
    };
    for (const auto& [v, _] : graph)
        if (!index.count(v)) visit(v);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvel_include_layers <src dir>\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::error_code ec;
    std::set<std::string> files;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && is_source(it->path())) files.insert(it->path().lexically_relative(root).string());
    if (ec || files.empty()) {
        std::cerr << "no sources under " << root << (ec ? ": " + ec.message() : "") << "\n";
        return 2;
    }

    int faults = 0;
    std::set<std::string> unplaced;
    std::map<std::string, std::set<std::string>> components;
    for (const auto& rel : files) {
        const std::string unit = unit_of(rel);
        const auto tier = tier_of(unit);
        if (!tier) {
            unplaced.insert(unit);
            continue;
        }
        for (const auto& [line, name] : includes_of(root / rel)) {
            // Beside the file first, then from src/; what is neither (a
            // generated header) is the build's, on no tier.
            std::string target = (fs::path(rel).parent_path() / name).lexically_normal().string();
            if (!files.count(target)) target = fs::path(name).lexically_normal().string();
            if (!files.count(target)) continue;
            const std::string to_unit = unit_of(target);
            if (fs::path(rel).parent_path() == fs::path(target).parent_path() &&
                component_of(rel) != component_of(target))
                components[component_of(rel)].insert(component_of(target));
            if (to_unit == unit) continue;
            const auto to_tier = tier_of(to_unit);
            if (!to_tier) continue;  // reported as unplaced
            if (*to_tier < *tier) continue;
            std::cout << "src/" << rel << ":" << line << ": includes \"" << name << "\": " << unit << " (tier "
                      << *tier + 1 << ") may not include " << to_unit << " (tier " << *to_tier + 1 << ")"
                      << (*to_tier == *tier ? ", which is on the same tier" : ", which is above it") << "\n";
            ++faults;
        }
    }
    for (const auto& u : unplaced) {
        std::cout << "src/: " << u << " is on no tier of the layer table (tools/include_layers.cpp): "
                  << "place it there\n";
        ++faults;
    }

    const auto cycles = cycles_of(components);
    for (const auto& c : cycles) {
        std::string text;
        for (const auto& m : c) text += (text.empty() ? "" : ", ") + m;
        std::cout << "note: include cycle inside a folder: " << text << "\n";
    }
    if (faults) {
        std::cout << faults << " include(s) against the layers; the table of tiers is in tools/include_layers.cpp\n";
        return 1;
    }
    std::cout << "the includes of " << files.size() << " files follow the layers\n";
    return 0;
}
