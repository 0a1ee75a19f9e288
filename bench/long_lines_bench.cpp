// Readers against a file with no line feed for hundreds of megabytes: a
// session file ending in a NUL run (real bytes, as a crash can leave them)
// and a sparse one of gigabytes (`truncate -s`). Each case runs in a
// process of its own so its peak RSS is its own; the floor is a plain
// chunked read of the same file in the same round.
//
// Usage: long_lines_bench [--run-mib N] [--sparse-gib G]

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "providers/session_scanner.hpp"
#include "util/file_io.hpp"

using namespace korvel;
namespace fs = std::filesystem;
namespace scanner = korvel::providers::session_scanner;
using clock_type = std::chrono::steady_clock;

namespace {

struct Figures {
    double seconds = 0;
    long peak_rss_kb = 0;
};

// Runs `work` in a child; its wall time and peak RSS.
template <class F>
Figures in_child(F work) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto t0 = clock_type::now();
        bool ok = work();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Figures f{ok ? s : -1, ru.ru_maxrss};
        if (::write(pipefd[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
        _exit(0);
    }
    ::close(pipefd[1]);
    Figures f;
    if (::read(pipefd[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.seconds = -1;
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return f;
}

bool plain_read(const fs::path& p) {
    auto f = file_io::open_regular(p);
    if (!f) return false;
    std::vector<char> buf(64 * 1024);
    std::uint64_t at = 0;
    for (;;) {
        ssize_t n = ::pread(f->fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
        if (n <= 0) return n == 0;
        at += static_cast<std::uint64_t>(n);
    }
}

// As the Claude Code history scan reads a file: up to 50 head lines
// visited, so the reader goes through the run.
bool edge_lines(const fs::path& p) {
    auto r = scanner::read_edge_lines(p, 50, [](std::string_view) { return true; });
    return r && r->first && r->last && r->skipped == 1;
}

void print(const char* name, const Figures& f, const Figures& floor) {
    std::printf("%-34s %8.3f s %8.1f MiB peak RSS   (floor %.3f s, %.1f MiB; time x%.2f)\n", name, f.seconds,
                f.peak_rss_kb / 1024.0, floor.seconds, floor.peak_rss_kb / 1024.0,
                floor.seconds > 0 ? f.seconds / floor.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t run_mib = 512, sparse_gib = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--run-mib") run_mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--sparse-gib") sparse_gib = std::strtoull(argv[i + 1], nullptr, 10);
    }
    fs::path dir = fs::temp_directory_path() / ("korvel-long-lines-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string first = R"({"sessionId":"s","timestamp":"2025-01-01T00:00:00Z"})"
                              "\n";
    const std::string last = "\n" R"({"timestamp":"2025-01-01T00:00:05Z"})"
                             "\n";

    // Real NUL bytes on disk, then one more line.
    const fs::path nul = dir / "nul-run.jsonl";
    {
        file_io::Fd fd(::open(nul.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::string zeros(1 << 20, '\0');
        bool ok = ::write(fd.get(), first.data(), first.size()) == static_cast<ssize_t>(first.size());
        for (std::uint64_t i = 0; ok && i < run_mib; ++i)
            ok = ::write(fd.get(), zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
        ok = ok && ::write(fd.get(), last.data(), last.size()) == static_cast<ssize_t>(last.size());
        if (!ok) return 1;
    }
    // A hole of gigabytes between the two lines.
    const fs::path sparse = dir / "sparse.jsonl";
    {
        file_io::Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const off_t at = static_cast<off_t>(sparse_gib << 30);
        if (::pwrite(fd.get(), first.data(), first.size(), 0) != static_cast<ssize_t>(first.size()) ||
            ::pwrite(fd.get(), last.data(), last.size(), at) != static_cast<ssize_t>(last.size()))
            return 1;
    }

    (void)in_child([&] { return plain_read(nul); });  // warm the page cache
    Figures floor = in_child([&] { return plain_read(nul); });
    std::printf("NUL run of %llu MiB, real bytes on disk\n", static_cast<unsigned long long>(run_mib));
    print("  plain chunked read (floor)", floor, floor);
    print("  history scan edge lines", in_child([&] { return edge_lines(nul); }), floor);

    Figures sparse_floor = in_child([&] { return plain_read(sparse); });
    std::printf("sparse file of %llu GiB\n", static_cast<unsigned long long>(sparse_gib));
    print("  plain chunked read (floor)", sparse_floor, sparse_floor);
    print("  history scan edge lines", in_child([&] { return edge_lines(sparse); }), sparse_floor);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
