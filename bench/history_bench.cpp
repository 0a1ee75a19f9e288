// Recording a whole history at once, as the history scan does: 2,000
// synthetic Claude Code sessions through record_sessions into a fresh
// database, then the same again (every row exists), each against `cat` of
// the corpus in the same run. Run once with working directories that do not
// exist and once with real git working directories, each in a process of
// its own so that the peak RSS is that case's.
//
// Usage: history_bench [--sessions N] [--turns T] [--cwd missing|git]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/recording.hpp"
#include "database/sql_bridge.hpp"
#include "database/store.hpp"
#include "synthetic_history.hpp"

using namespace korvel;
using namespace korvel::bench;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double run_cat(const fs::path& root) {
    std::string cmd = "find '" + root.string() + "' -name '*.jsonl' -exec cat {} + > /dev/null";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
    return seconds_since(t0);
}

int one_case(int sessions, int turns, bool git) {
    std::string tmpl = (fs::temp_directory_path() / "korvel-history-bench-XXXXXX").string();
    fs::path home = mkdtemp(tmpl.data());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

    std::vector<std::string> cwds;
    for (int p = 0; p < 8; ++p) {
        fs::path d = home / "work" / ("proj" + std::to_string(p));
        if (git) {
            fs::create_directories(d);
            std::ofstream(d / "package.json") << R"({"name":"proj)" << p << "\"}";
            std::string cmd = "cd '" + d.string() + "' && git init -q && git -c user.name=b -c user.email=b@e commit "
                              "-q --allow-empty -m init";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "git init failed\n");
        }
        cwds.push_back(d.string());
    }

    std::mt19937 rng(42);
    fs::path projects = home / ".claude/projects";
    std::vector<providers::db_helpers::ObservedSession> all;
    std::uint64_t total = 0;
    for (int i = 0; i < sessions; ++i) {
        const std::string& cwd = cwds[static_cast<std::size_t>(i) % cwds.size()];
        std::string project = "-work-proj" + std::to_string(i % 8);
        char sid[64];
        std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(rng()), i);
        fs::path path = projects / project / (std::string(sid) + ".jsonl");
        fs::create_directories(path.parent_path());
        std::string text = session_text(rng, sid, cwd, turns, 1735725600 + i * 3600, 2500 + rng() % 3000);
        std::ofstream(path, std::ios::binary) << text;
        all.push_back({"claude-code", project, sid, path, text.size(), std::nullopt});
        total += text.size();
    }
    double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("-- working directories: %s; history: %d files, %.1f MiB\n", git ? "git repositories" : "missing",
                sessions, mb);

    run_cat(projects);  // warm the page cache for both sides
    database::Store store;
    if (auto s = database::init_database(store); !s) {
        std::fprintf(stderr, "init_database: %s\n", s.error().c_str());
        return 1;
    }
    for (const char* pass : {"fresh database", "again (all rows exist)"}) {
        double cat_s = run_cat(projects);
        auto t0 = clock_type::now();
        auto results = providers::db_helpers::record_sessions(store, all);
        double secs = seconds_since(t0);
        int ok = 0;
        for (auto& r : results) ok += r.ok();
        std::printf("record_sessions, %-22s %7.3f s  %8.0f sessions/s  | cat %6.3f s  (%.1fx cat)  ok %d/%d  peak RSS %.1f MiB\n",
                    pass, secs, sessions / secs, cat_s, secs / cat_s, ok, sessions, peak_rss_kb() / 1024.0);
    }
    auto rows = database::execute_sql_query(
        store, "SELECT COUNT(*) AS n, SUM(duration_ms IS NOT NULL) AS timed, COUNT(DISTINCT project_id) AS projects, "
               "SUM(git_branch IS NOT NULL) AS with_branch FROM agent_sessions",
        {});
    if (rows && !rows->empty()) std::printf("rows: %s\n", dump_compact((*rows)[0]).c_str());
    fs::remove_all(home);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 2000, turns = 60;
    std::string which;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (a == "--turns") turns = std::atoi(argv[i + 1]);
        else if (a == "--cwd") which = argv[i + 1];
    }
    if (!which.empty()) return one_case(sessions, turns, which == "git");
    int status = 0;
    for (const char* c : {"missing", "git"}) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = one_case(sessions, turns, std::string(c) == "git");
            std::fflush(stdout);
            _exit(rc);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
}
