// Session recording over a synthetic Claude Code history: a fresh database
// filled through insert_session_immediately (insert pass), then every
// session recorded again (update pass), against `cat` of the same files.
// Also the case the watchers produce all day: one line appended to a large
// session file, recorded again.
//
// Usage: record_bench [--sessions N] [--turns T] [--big-mb M] [--keep DIR]

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database/recording.hpp"
#include "database/sql_bridge.hpp"
#include "database/store.hpp"
#include "providers/session_file_facts.hpp"
#include "synthetic_history.hpp"

using namespace korvel;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace korvel::bench;

namespace {

// What record needs for one session. The size is stored, not looked up, so whoever changes the
// file must set it again before recording.
struct Session {
    std::string project, id;
    fs::path path;
    std::uint64_t size;
};

// In KiB on Linux. The value is the highest since the process began, so a later reading includes
// all earlier phases.
long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The yardstick for recording: the time to read the same bytes and do nothing with them. The +
// form hands many files to each cat, which keeps process starts from dominating the figure.
double run_cat(const fs::path& root) {
    std::string cmd = "find '" + root.string() + "' -name '*.jsonl' -exec cat {} + > /dev/null";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
    return seconds_since(t0);
}

// Reports a failure on stderr and goes on; the caller adds up the results, so one bad session
// shows in the ok count without ending the pass.
bool record(database::Store& store, const Session& s) {
    auto st = providers::db_helpers::insert_session_immediately(store, "claude-code", s.project, s.id, s.path, s.size,
                                                                std::nullopt, providers::db_helpers::read_session_file_facts);
    if (!st) std::fprintf(stderr, "record %s: %s\n", s.id.c_str(), st.error().c_str());
    return st.ok();
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 2000, turns = 60, big_mb = 300;
    std::string keep;
    // Options are read as name and value pairs. A last name without a value is ignored, so
    // "--sessions 10 --turns" keeps 60 turns, and an unknown name is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (a == "--turns") turns = std::atoi(argv[i + 1]);
        else if (a == "--big-mb") big_mb = std::atoi(argv[i + 1]);
        else if (a == "--keep") keep = argv[i + 1];
    }

    std::string tmpl = (fs::temp_directory_path() / "korvel-record-bench-XXXXXX").string();
    fs::path home = keep.empty() ? fs::path(mkdtemp(tmpl.data())) : fs::path(keep);
    fs::create_directories(home);
    // Set before the store is opened, so that code finding its folders through these variables
    // stays inside this directory.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

    // A handful of project directories, two of them git repositories.
    std::vector<std::string> cwds;
    for (int p = 0; p < 8; ++p) {
        fs::path d = home / "work" / ("proj" + std::to_string(p));
        make_project_dir(d, p, p < 2);
        cwds.push_back(d.string());
    }

    std::printf("generating %d sessions of %d turns...\n", sessions, turns);
    fs::path projects = home / ".claude/projects";
    std::vector<Session> all;
    std::uint64_t total = 0;
    // The fixed seed makes runs with the same arguments comparable. The same generator goes on
    // into the big session below, so its state there depends on what the history drew.
    std::mt19937 rng(42);
    for (auto& s : write_synthetic_history(home, cwds, sessions, turns, rng)) {
        total += s.size;
        all.push_back({s.project, s.session_id, s.path, s.size});
    }
    double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("history: %d files, %.1f MiB\n", sessions, mb);

    run_cat(projects);  // warm the page cache for both sides
    double cat_s = run_cat(projects);
    std::printf("cat of all files:   %8.3f s  (%8.1f MiB/s)\n", cat_s, mb / cat_s);

    database::Store store;
    if (auto s = database::init_database(store); !s) {
        std::fprintf(stderr, "init_database: %s\n", s.error().c_str());
        return 1;
    }
    // Read after the history was generated, so it includes that work; if the later peak is the
    // same, recording stayed under what generating had already reached.
    long rss_before = peak_rss_kb();
    // Both passes make the same calls on unchanged files; what differs is the database, which
    // holds the sessions by the second pass.
    for (const char* pass : {"insert", "update"}) {
        auto t0 = clock_type::now();
        int ok = 0;
        for (const auto& s : all) ok += record(store, s);
        double secs = seconds_since(t0);
        // For example, 2000 sessions in 4 s are 500 sessions/s, and with a cat of 0.5 s that is
        // 8.0x.
        std::printf("%s pass: %8.3f s  %8.0f sessions/s  %8.1f MiB/s of history  (%.1fx cat)  ok %d/%d\n", pass, secs,
                    sessions / secs, mb / secs, secs / cat_s, ok, sessions);
    }
    std::printf("peak RSS: %.1f MiB (%.1f MiB before recording)\n", peak_rss_kb() / 1024.0, rss_before / 1024.0);

    // IS NOT NULL yields 0 or 1 in SQLite, so the SUM counts the sessions that have a duration.
    // The row shows what the two passes left in the table.
    auto rows = database::execute_sql_query(
        store, "SELECT COUNT(*) AS n, SUM(duration_ms IS NOT NULL) AS timed, COUNT(DISTINCT project_id) AS projects "
        "FROM agent_sessions",
        {});
    if (rows && !rows->empty()) std::printf("rows: %s\n", dump_compact((*rows)[0]).c_str());

    // One large session that keeps growing by a line.
    if (big_mb > 0) {
        fs::path big = projects / "-work-proj0" / "big-session.jsonl";
        {
            // The inner block closes the stream before the size is taken below; bytes still in its
            // buffer would be missing from file_size.
            std::ofstream out(big, std::ios::binary);
            std::uint64_t written = 0;
            int n = 0;
            // Widened before multiplying, since 2048 MiB would already overflow an int. The check
            // comes between chunks, so the file ends at or a little over the size asked for.
            while (written < static_cast<std::uint64_t>(big_mb) * 1024 * 1024) {
                // Each chunk starts 7200 s after the one before, so the pieces follow one another
                // in time like one long session.
                std::string chunk = session_text(rng, "big-session", cwds[0], 60, 1735725600 + n++ * 7200, 4000);
                out << chunk;
                written += chunk.size();
            }
        }
        Session s{"-work-proj0", "big-session", big, fs::file_size(big)};
        // Recorded once outside the clock, so the first reading of the whole file does not count
        // towards the average per append.
        record(store, s);
        const int appends = 200;
        auto t0 = clock_type::now();
        for (int i = 0; i < appends; ++i) {
            // The temporary stream closes with the statement, so the line is in the file before
            // its size is read. The two literals around the time make one complete JSON line.
            std::ofstream(big, std::ios::app) << R"({"type":"user","message":{"role":"user","content":"more"},"timestamp":")"
                                              << iso(1900000000 + i, 0) << "\"}\n";
            s.size = fs::file_size(big);
            record(store, s);
        }
        // The average in ms, with the append and the size lookup included: 0.4 s for 200 rounds is
        // 2 ms.
        double per = seconds_since(t0) / appends * 1000.0;
        double cat_big = 0;
        {
            // Reads the file as it stands after the appends, to show what one full read costs
            // beside one recording.
            std::string cmd = "cat '" + big.string() + "' > /dev/null";
            auto c0 = clock_type::now();
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
            cat_big = seconds_since(c0) * 1000.0;
        }
        std::printf("%d MiB session, one line appended then recorded: %.3f ms per recording (cat of the file: %.1f ms)\n",
                    big_mb, per, cat_big);
        std::printf("peak RSS after large file: %.1f MiB\n", peak_rss_kb() / 1024.0);
    }

    // A directory given with --keep stays, with the generated history in it.
    if (keep.empty()) fs::remove_all(home);
    return 0;
}
