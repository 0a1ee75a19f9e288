// Cost of OpenCode's storage tree: a tree of 500 sessions with 100 part
// files each (~55,000 record files) is made in a temporary directory, then
// the project scan (every session converted in memory), the start-up's
// project list (no conversion) and the history scan (every session
// converted and written to the cache) each run in a child process of its
// own, which reports its wall time and peak RSS.
// Usage: opencode_scan_bench [sessions=500] [parts_per_session=100]

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "json/json_util.hpp"
#include "providers/history_import.hpp"
#include "providers/opencode/scan.hpp"
#include "providers/session_scanner.hpp"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// The temporary stream is closed at the end of its statement, so the file is complete when put
// returns and the walk in main sees its full size.
void put(const fs::path& p, const ojson& o) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << o.dump();
}

// 10 projects; each session has 10 messages of 10 parts: text, tools with
// inputs and outputs of a few hundred bytes, step-finish totals.
void make_tree(const fs::path& storage, const fs::path& work, int sessions, int parts_per_session) {
    // Parts per message, rounded down but at least 1: 100 a session gives 10 in each of the 10
    // messages, 105 gives the same, and 5 still gives 1, so a session has no fewer than 10 part
    // files.
    const int projects = 10, messages = 10, parts = std::max(1, parts_per_session / messages);
    for (int p = 0; p < projects; ++p) {
        fs::path wt = work / ("project-" + std::to_string(p));
        fs::create_directories(wt);
        put(storage / "project" / ("prj" + std::to_string(p) + ".json"),
            {{"id", "prj" + std::to_string(p)}, {"worktree", wt.string()}, {"vcs", "git"},
             {"time", {{"created", 1700000000000}, {"updated", 1700000000000}}}});
    }
    // One clock runs through the whole tree and moves on 1 s per part, so no two parts share a
    // start time: with 10 parts a message, messages begin 10 s apart and sessions 100 s.
    std::int64_t t = 1700000000000;
    for (int s = 0; s < sessions; ++s) {
        // Sessions go round the projects in turn: session 13 belongs to prj3, and 500 sessions
        // make 50 for each project.
        std::string sid = "ses" + std::to_string(s), pid = "prj" + std::to_string(s % projects);
        put(storage / "session" / pid / (sid + ".json"),
            {{"id", sid}, {"projectID", pid}, {"title", "bench"}, {"time", {{"created", t}}}});
        for (int m = 0; m < messages; ++m) {
            // The session id is part of the message id because part folders are named by message
            // alone; a bare m0 would mix the parts of different sessions in one folder.
            std::string mid = sid + "m" + std::to_string(m);
            put(storage / "message" / sid / (mid + ".json"),
                {{"id", mid}, {"role", m % 2 ? "assistant" : "user"}, {"sessionID", sid}, {"time", {{"created", t}}}});
            for (int k = 0; k < parts; ++k, t += 1000) {
                std::string id = mid + "p" + std::to_string(k);
                ojson part = {{"id", id}, {"messageID", mid}, {"sessionID", sid}, {"time", {{"start", t}, {"end", t + 500}}}};
                // Ten parts come out as 4 text (k = 0, 3, 6, 9), 3 tool and 3 step-finish.
                if (k % 3 == 0) {
                    part["type"] = "text";
                    part["text"] = std::string(400, 't');
                } else if (k % 3 == 1) {
                    part["type"] = "tool";
                    part["tool"] = "read";
                    part["callID"] = "call" + id;
                    part["state"] = {{"status", "completed"},
                                     {"input", {{"filePath", "/src/file.rs"}, {"limit", 200}}},
                                     {"output", std::string(600, 'o')},
                                     {"metadata", {{"preview", std::string(100, 'p')}}}};
                } else {
                    part["type"] = "step-finish";
                    part["tokens"] = {{"input", 100}, {"output", 20}, {"cache", {{"read", 50}}}};
                    part["cost"] = 0.001;
                }
                put(storage / "part" / mid / (id + ".json"), part);
            }
        }
    }
}

// Runs `body` in a child; prints its wall time and peak RSS.
void measure(const char* what, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The peak RSS is a high-water mark that does not fall during a process's life, so each body
    // gets its own process; run in one, a later body would report the peak of an earlier one.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Started after the fork, so the time covers the body and not the making of the process.
        auto t0 = Clock::now();
        std::string note = body();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        struct rusage ru;
        ::getrusage(RUSAGE_SELF, &ru);
        char line[512];
        int n = std::snprintf(line, sizeof line, "%-34s %9.0f ms  peak RSS %6.1f MiB  %s\n", what, ms,
                              static_cast<double>(ru.ru_maxrss) / 1024.0, note.c_str());
        if (::write(fds[1], line, static_cast<std::size_t>(n)) < 0) _exit(1);
        // _exit skips the flush of stdio buffers, so text the parent still had buffered at the
        // fork, such as main's tree line when stdout is a pipe, is not printed twice. This is also
        // why the report goes out through write and not printf.
        _exit(0);
    }
    ::close(fds[1]);
    // The loop ends at end of file, which comes once no process holds the write end; the parent
    // has to close its own copy first or it would wait here forever.
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    ::close(fds[0]);
    // Waiting here also keeps the measurements one after another, so they do not compete for the
    // processor.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = argc > 1 ? std::atoi(argv[1]) : 500;
    int parts = argc > 2 ? std::atoi(argv[2]) : 100;
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/opencode-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    // The environment is changed before measure forks, so the children inherit it and look under
    // this root for whatever they find through HOME.
    const fs::path root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const fs::path data = root / ".local" / "share" / "opencode";
    auto t0 = Clock::now();
    make_tree(data / "storage", root / "work", sessions, parts);
    std::size_t files = 0, bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(data / "storage"))
        if (e.is_regular_file()) {
            ++files;
            bytes += e.file_size();
        }
    std::printf("tree: %d sessions, %zu record files, %.1f MiB, made in %.0f ms\n", sessions, files,
                static_cast<double>(bytes) / (1 << 20), std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    // This is OpenCode's data folder, the parent of storage, not the directory that HOME names.
    const std::string home = data.string();
    measure("project list at start-up", [&] {
        auto r = providers::opencode::list_projects(home);
        return r ? std::to_string(r->size()) + " projects" : r.error();
    });
    measure("project scan (command)", [&] {
        auto r = providers::opencode::scan_projects(home);
        return r ? std::to_string(r->size()) + " projects" : r.error();
    });
    // Comes last because it writes: the two scans before it work on the tree as it was made.
    measure("history scan (cache writes)", [&] {
        auto r = providers::history_import::scan_all_sessions("opencode", home);
        return r ? std::to_string(r->size()) + " sessions" : r.error();
    });
    // With an error_code, a failed removal does not throw after the results are out.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
