// What the interface runs when a session opens: the session's git diff in a
// repository of 10,000 tracked files with 200 changed (100 in a commit of
// the session, 100 in the working directory, plus 20 untracked), and the
// context-file scan of a tree of 200,000 directories, once with the
// default bounds and once without any.
//
// Usage: git_context_bench [--files N] [--changed N] [--dirs N] [--runs R] [--keep DIR]

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context_files.hpp"
#include "providers/registry.hpp"
#include "git_diff.hpp"

using namespace korvel;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// The high-water mark of this process since it started, which Linux gives in KiB. It never falls,
// so it covers both benchmarks together, and RUSAGE_SELF leaves out child processes such as the
// git commands run through sh().
long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Runs the command through the shell and counts any status but zero as failure, printing the
// command so that a broken set-up step can be found.
bool sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

// Goes through a file because std::system gives back only a status. The file lies beside the
// repository and not in it, where it would show up as one more untracked file. getline drops the
// newline after the hash.
std::string head_of(const fs::path& repo) {
    fs::path out = repo.parent_path() / "head.txt";
    sh("cd '" + repo.string() + "' && git rev-parse HEAD > '" + out.string() + "'");
    std::ifstream in(out);
    std::string h;
    std::getline(in, h);
    return h;
}

std::string source_text(int file, int version) {
    std::string s;
    for (int line = 0; line < 40; ++line)
        s += "line " + std::to_string(line) + " of file " + std::to_string(file) +
             (line == 20 ? " v" + std::to_string(version) : "") + "\n";
    return s;
}

struct Stats {
    double min = 0, median = 0;
};

// Sorts its own copy, so the caller's order is kept. It needs at least one sample, which main
// ensures by holding --runs at 1 or more.
Stats summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// Builds the repository in the order the cases rely on: base commit, session commit, then edits
// that are left uncommitted. Each case then times the diff and its JSON form separately.
void bench_diff(const fs::path& root, int files, int changed, int runs) {
    fs::path repo = root / "repo";
    auto t0 = clock_type::now();
    for (int i = 0; i < files; ++i)
        write(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".cpp"), source_text(i, 0));
    // The identity is passed on the command line because HOME points to a fresh directory, where
    // git would find no user name for the commits.
    const std::string git = "cd '" + repo.string() + "' && git -c user.name=b -c user.email=b@e ";
    sh(git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m base");
    std::string first = head_of(repo);
    // The first half takes the lowest numbers: with the defaults, files 0 to 99, all in d0.
    int half = changed / 2;
    for (int i = 0; i < half; ++i) write(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".cpp"),
                                         source_text(i, 1));
    sh(git + "add -A && " + git + "commit -q -m session");
    std::string latest = head_of(repo);
    // The other half changed in the working directory, spread over the tree.
    for (int k = 0; k < changed - half; ++k) {
        // Steps down from the last file by files / changed. With 10000 and 200 the step is 50,
        // giving 9999, 9949 and so on to 5049, two per directory and clear of the files 0 to 99
        // changed by the session commit.
        int i = files - 1 - k * (files / changed);
        write(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".cpp"), source_text(i, 2));
    }
    // Nothing is added to the index after this, so the files stay untracked.
    for (int k = 0; k < 20; ++k) write(repo / "new" / ("u" + std::to_string(k) + ".ts"), source_text(k, 3));
    std::printf("repository: %d tracked files, %d changed + 20 untracked, built in %.0f ms\n", files, changed,
                ms_since(t0));

    // The first two cases share a commit range and differ only in the active flag. The third has
    // the same commit at both ends, so no committed change lies between them.
    struct Case {
        const char* name;
        std::string first, latest;
        bool active;
    } cases[] = {
        {"active session, two commits + working dir", first, latest, true},
        {"finished session, two commits", first, latest, false},
        {"one commit against the working dir", latest, latest, true},
    };
    for (const auto& c : cases) {
        std::vector<double> times, json_times;
        std::size_t records = 0, bytes = 0;
        for (int r = 0; r < runs; ++r) {
            auto t = clock_type::now();
            auto diffs = git_diff::get_commit_diff(repo.string(), c.first, c.latest, c.active, std::nullopt,
                                                   std::nullopt);
            times.push_back(ms_since(t));
            // A failed diff ends this benchmark but not the program; main still goes on to the
            // context scan.
            if (!diffs) {
                std::fprintf(stderr, "diff failed: %s\n", diffs.error().c_str());
                return;
            }
            // Covers both building the JSON values and dumping them to text. The length of the
            // dump is kept for the report, which also means the result is used.
            auto tj = clock_type::now();
            ojson out = ojson::array();
            for (const auto& d : *diffs) out.push_back(git_diff::to_json(d));
            bytes = out.dump().size();
            json_times.push_back(ms_since(tj));
            records = diffs->size();
        }
        Stats s = summarize(times), j = summarize(json_times);
        std::printf("  %-44s %4zu files  diff median %7.1f ms (min %7.1f)  json %5.1f ms, %zu KiB\n", c.name, records,
                    s.median, s.min, j.median, bytes / 1024);
    }
}

void bench_context(const fs::path& root, int dirs, int runs) {
    fs::path tree = root / "home";
    auto t0 = clock_type::now();
    // Three levels: a x b x c leaf directories, close to `dirs` in all.
    int a = 50, b = 50;
    // Each b directory counts itself and its c leaves, hence the minus one. For 200000, 200000 /
    // 2500 - 1 = 79 leaves, so 2500 x 80 plus the 50 a directories makes 200050. Small values of
    // --dirs still get one leaf per b directory.
    int c = std::max(1, dirs / (a * b) - 1);
    int made = 0, placed = 0;
    for (int i = 0; i < a; ++i) {
        for (int j = 0; j < b; ++j) {
            for (int k = 0; k < c; ++k) {
                fs::path d = tree / ("a" + std::to_string(i)) / ("b" + std::to_string(j)) / ("c" + std::to_string(k));
                fs::create_directories(d);
                // Picks every tenth b directory and uses its first leaf: 250 files of the 2500
                // directories. With CLAUDE.md at the top, `placed` ends at 251, spread over the
                // whole tree.
                if ((i * b + j) % 10 == 0 && k == 0) {
                    write(d / "AGENTS.md", "agents " + std::to_string(placed) + "\n");
                    ++placed;
                }
            }
            made += c + 1;
        }
        ++made;
    }
    write(tree / "CLAUDE.md", "top\n");
    ++placed;
    std::printf("tree: %d directories, %d context files, built in %.0f ms\n", made, placed, ms_since(t0));

    // Repeats the same scan under the given limits. Printing the number found against `placed`
    // shows whether the limits cut the scan short, so a low time can be read together with what it
    // missed.
    auto run = [&](const char* name, const context_files::ScanLimits& limits) {
        std::vector<double> times;
        std::size_t found = 0;
        for (int r = 0; r < runs; ++r) {
            auto t = clock_type::now();
            auto files = context_files::scan_context_files(tree.string(), providers::context_file_names(), limits);
            times.push_back(ms_since(t));
            if (!files) {
                std::fprintf(stderr, "scan failed: %s\n", files.error().c_str());
                return;
            }
            found = files->size();
        }
        Stats s = summarize(times);
        std::printf("  %-44s found %4zu of %d  median %7.1f ms (min %7.1f)\n", name, found, placed, s.median, s.min);
    };
    run("default bounds", {});
    // Every limit set here has to be raised, since any one of them left at its default could still
    // end the scan early. An hour stands for no time limit.
    context_files::ScanLimits unbounded;
    unbounded.max_entries = SIZE_MAX;
    unbounded.max_duration = std::chrono::hours(1);
    unbounded.max_files = SIZE_MAX;
    run("no bounds (whole tree)", unbounded);
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000, changed = 200, dirs = 200000, runs = 5;
    std::string keep;
    // Reads flags in pairs of name and value. A last flag without a value is ignored, and an
    // unknown name is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--files") files = std::atoi(argv[i + 1]);
        else if (k == "--changed") changed = std::atoi(argv[i + 1]);
        else if (k == "--dirs") dirs = std::atoi(argv[i + 1]);
        else if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--keep") keep = argv[i + 1];
    }
    // The process id keeps runs at the same time apart. A directory given with --keep is used as
    // it is and left in place at the end.
    fs::path root = keep.empty() ? fs::temp_directory_path() / ("git_context_bench." + std::to_string(::getpid()))
                                 : fs::path(keep);
    fs::create_directories(root);
    // Keep the user's git configuration out of the figures.
    setenv("HOME", root.c_str(), 1);
    // Git also looks for its configuration under XDG_CONFIG_HOME, and an inherited value would
    // still lead to the user's own files after HOME has changed.
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    bench_diff(root, files, changed, runs);
    bench_context(root, dirs, runs);
    std::printf("peak RSS %ld KiB\n", peak_rss_kb());
    if (keep.empty()) fs::remove_all(root);
    return 0;
}
