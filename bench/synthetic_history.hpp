/*
 * Writes made-up JSONL transcripts under a given home directory and hands back each file's
 * project, id, path and size. write_synthetic_history chooses ids, directories and start times,
 * session_text turns them into lines, and iso and words supply the timestamps and filler. The
 * random draws share one generator passed by reference, so the same seed and arguments give the
 * same text, and adding or reordering a draw changes what follows it. make_project_dir stands
 * apart: it creates a working directory that sessions can name as their cwd.
 */
#pragma once
// Session files shaped like Claude Code's, for the benchmarks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvel::bench {

// UTC time with milliseconds: iso(1735725600, 5) gives 2025-01-01T10:00:00.005Z. millis is printed
// as it is, with no carry into the seconds, so callers keep it within 0 to 999.
inline std::string iso(std::int64_t secs, int millis) {
    std::time_t t = secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

// Appends whole words until the length reaches `bytes`, so the result may run over by up to 8
// characters (200 gives 200 to 208) and ends in a space. The words hold no quotes or backslashes,
// which lets callers paste them into JSON strings unescaped.
inline std::string words(std::mt19937& rng, std::size_t bytes) {
    static const char* w[] = {"the",  "function", "returns", "value", "error", "config", "test",   "build",
                              "file", "import",   "const",   "async", "await", "struct", "pointer", "result"};
    std::string s;
    while (s.size() < bytes) {
        // The modulus must equal the number of entries in w.
        s += w[rng() % 16];
        s += ' ';
    }
    return s;
}

// One session shaped like Claude Code's files: a summary line, then per turn
// a user prompt, an assistant reply with usage, a tool_use and its
// tool_result (the bulk of the bytes).
inline std::string session_text(std::mt19937& rng, const std::string& sid, const std::string& cwd, int turns,
                         std::int64_t t0, std::size_t result_bytes) {
    std::string out;
    out += R"({"type":"summary","summary":"Refactor the parser","leafUuid":"0000"})" "\n";
    std::int64_t t = t0;
    for (int i = 0; i < turns; ++i) {
        // sid and cwd go in without JSON escaping, so neither may hold a quote or a backslash.
        std::string base = R"("sessionId":")" + sid + R"(","cwd":")" + cwd + R"(","version":"1.0.0","gitBranch":"main")";
        out += R"({"parentUuid":null,"isSidechain":false,"userType":"external",)" + base +
               R"(,"type":"user","message":{"role":"user","content":")" + words(rng, 200) +
               R"("},"uuid":"u)" + std::to_string(i) + R"(","timestamp":")" + iso(t, i % 1000) + "\"}\n";
        // 3 to 22 s pass before the reply; with the fixed steps below, a turn takes 7 to 26 s.
        t += 3 + rng() % 20;
        out += "{" + base +
               R"(,"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":")" +
               words(rng, 400) +
               R"("}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":9000,"output_tokens":450}},"uuid":"a)" +
               std::to_string(i) + R"(","timestamp":")" + iso(t, 0) + "\"}\n";
        t += 1;
        out += "{" + base +
               R"(,"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_)" +
               std::to_string(i) + R"(","name":"Read","input":{"file_path":"/src/main.rs"}}],"usage":{"input_tokens":10,"output_tokens":40}},"timestamp":")" +
               iso(t, 0) + "\"}\n";
        t += 1;
        // The id repeats the one in the tool_use line above, which pairs the result with its call.
        // It restarts at toolu_0 in every session.
        out += "{" + base + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
               std::to_string(i) + R"(","type":"tool_result","content":")" + words(rng, result_bytes) +
               R"("}]},"toolUseResult":{"type":"text"},"timestamp":")" + iso(t, 0) + "\"}\n";
        t += 2;
    }
    return out;
}

// A project directory with a package.json; with `git`, also a repository
// with one empty commit.
inline void make_project_dir(const std::filesystem::path& d, int index, bool git) {
    std::filesystem::create_directories(d);
    std::ofstream(d / "package.json") << R"({"name":"proj)" << index << "\"}";
    if (!git) return;
    // The -c options supply an identity for this one commit, so a machine without a git identity
    // works too; --allow-empty is needed because package.json is never staged.
    std::string cmd = "cd '" + d.string() + "' && git init -q && git -c user.name=b -c user.email=b@e commit "
                      "-q --allow-empty -m init";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "git init failed\n");
}

struct SyntheticSession {
    std::string project, session_id;
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// `sessions` Claude Code session files under <home>/.claude/projects, in
// eight projects whose working directories are `cwds` in turn; `rng` is
// left where the history ended, for more text of the same kind.
inline std::vector<SyntheticSession> write_synthetic_history(const std::filesystem::path& home,
                                                             const std::vector<std::string>& cwds, int sessions,
                                                             int turns, std::mt19937& rng) {
    std::filesystem::path projects = home / ".claude/projects";
    std::vector<SyntheticSession> all;
    for (int i = 0; i < sessions; ++i) {
        // cwds must not be empty. Projects repeat every 8 sessions and directories every
        // cwds.size(), so with 8 directories each project keeps one, while with 3 sessions 0 and 8
        // share a project but use directories 0 and 2.
        const std::string& cwd = cwds[static_cast<std::size_t>(i) % cwds.size()];
        std::string project = "-work-proj" + std::to_string(i % 8);
        char sid[64];
        // The index in the last group keeps ids distinct even if two random prefixes are equal.
        std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(rng()), i);
        std::filesystem::path path = projects / project / (std::string(sid) + ".jsonl");
        std::filesystem::create_directories(path.parent_path());
        std::string text = session_text(rng, sid, cwd, turns, 1735725600 + i * 3600, 2500 + rng() % 3000);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is listed; binary mode keeps its length equal to text.size().
        std::ofstream(path, std::ios::binary) << text;
        all.push_back({project, sid, path, text.size()});
    }
    return all;
}

}  // namespace korvel::bench
