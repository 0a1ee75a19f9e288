// Peak memory of converting one file that holds one huge JSON string, each
// case in a child process of its own (its peak resident set, from wait4):
//   - a Gemini chat whose one message text is 60 MiB, against a small chat;
//   - an OpenCode session whose one text part is 60 MiB, against a small one.
// The text has escapes and multi-byte characters all along; a case counts
// only when its transcript holds it. Prints the child's peak and that peak
// above the small case's (a 1 KiB text).
// Usage: big_string_conversion_bench [DIR]   (DIR: where files go, default /tmp)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "providers/gemini_code/chat_conversion.hpp"
#include "providers/opencode/parser.hpp"

namespace fs = std::filesystem;
using namespace korvel;
namespace gemini = korvel::providers::gemini_code;
namespace oc = korvel::providers::opencode;

namespace {

constexpr std::size_t kBig = 60u << 20;

// `head`, then `bytes` of string content written piece by piece, then `tail`.
void write_with_text(const fs::path& file, const std::string& head, std::size_t bytes, const std::string& tail) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << head;
    const std::string piece = "plain words, a \\\"quote\\\", a\\nline, \\u00e9t\\u00e9 \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 ";
    std::string block;
    while (block.size() + piece.size() <= std::min<std::size_t>(bytes, 1u << 20)) block += piece;
    for (std::size_t done = 0; done < bytes; done += block.size()) out << block;
    out << tail;
}

void write_small(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The child's peak resident set in MiB, or -1 when the work failed.
double peak_of(const std::function<bool()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

bool gemini_case(const fs::path& dir, std::size_t bytes) {
    const fs::path chat = dir / "gemini" / "session-a.json";
    const fs::path cache = dir / "gemini-cache";
    fs::create_directories(cache);
    write_with_text(chat, R"({"sessionId":"s","projectHash":"h","startTime":"t","messages":[{"id":"m1","timestamp":"t","type":"gemini","content":")",
                    bytes, R"("}]})");
    auto got = gemini::convert_chat(chat, cache, "session-a", [](const std::string&) { return std::optional<std::string>("/w"); });
    return got && got->bytes > bytes / 2;
}

bool opencode_case(const fs::path& dir, std::size_t bytes) {
    const fs::path storage = dir / "opencode" / "storage";
    write_small(storage / "project" / "p.json", R"({"id":"p","worktree":"/w/app","time":{"created":1}})");
    write_small(storage / "session" / "p" / "s.json", R"({"id":"s","projectID":"p","time":{"created":1}})");
    write_small(storage / "message" / "s" / "m1.json",
                R"({"id":"m1","role":"assistant","sessionID":"s","time":{"created":1700000000000}})");
    write_with_text(storage / "part" / "m1" / "a.json", R"({"id":"a","type":"text","time":{"start":1},"text":")", bytes,
                    R"("})");
    fs::create_directories(dir / "opencode-cache");
    oc::OpenCodeParser parser(storage, [](const std::string&) {});
    auto got = parser.write_session("s", dir / "opencode-cache" / "s.jsonl");
    return got && got->transcript_bytes > bytes / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string tmpl = (base / "korvel-big-string-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    std::printf("%-28s %14s %16s\n", "case", "peak MiB", "above floor");
    struct Case {
        const char* name;
        std::function<bool(const fs::path&, std::size_t)> run;
    };
    for (const Case& c : {Case{"Gemini chat", gemini_case}, Case{"OpenCode part", opencode_case}}) {
        const fs::path floor_dir = dir / "floor", big_dir = dir / "big";
        double floor = peak_of([&] { return c.run(floor_dir, 1024); });
        double big = peak_of([&] { return c.run(big_dir, kBig); });
        std::printf("%-28s %14.1f %16s\n", (std::string(c.name) + ", small").c_str(), floor, "-");
        std::printf("%-28s %14.1f %16.1f\n", (std::string(c.name) + ", 60 MiB string").c_str(), big, big - floor);
        fs::remove_all(floor_dir);
        fs::remove_all(big_dir);
    }
    fs::remove_all(dir);
    return 0;
}
