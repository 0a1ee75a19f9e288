#pragma once
// Start-up marks for bench/startup_bench, which times the window without a
// driver: with KORVEL_AUTOMATION=1 and KORVEL_BENCH_MARK_FD naming a pipe the
// bench holds open, the page's posts of "ready" (its root view is in the
// document) and "frame" (that view's first frame is painted) to the
// "korvelBench" handler are written to the pipe as "<name> <monotonic ns>\n".
// Otherwise the handler does not exist and the page posts nothing.
// Header-only, so that the bare window in bench/ records them the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel::shell {

inline constexpr const char* kBenchMarkHandler = "korvelBench";

// The pipe named by the environment, or -1.
inline int bench_mark_fd() {
    const char* automation = std::getenv("KORVEL_AUTOMATION");
    const char* fd_text = std::getenv("KORVEL_BENCH_MARK_FD");
    if (!automation || std::strcmp(automation, "1") != 0 || !fd_text) return -1;
    // A small descriptor number above the standard streams, and nothing else.
    std::size_t n = std::strlen(fd_text);
    if (n == 0 || n > 4 || std::strspn(fd_text, "0123456789") != n) return -1;
    int fd = std::atoi(fd_text);
    struct stat st {};
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    // Not handed on to the web processes WebKit starts.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Registers the handler on `ucm` when a bench asks for the marks.
inline void enable_bench_marks(WebKitUserContentManager* ucm) {
    static const int fd = bench_mark_fd();
    if (fd < 0) return;
    if (!webkit_user_content_manager_register_script_message_handler(ucm, kBenchMarkHandler)) return;
    g_signal_connect(ucm, "script-message-received::korvelBench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         timespec now{};
                         clock_gettime(CLOCK_MONOTONIC, &now);
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         gchar* name = jsc_value_to_string(value);
                         if (g_strcmp0(name, "ready") == 0 || g_strcmp0(name, "frame") == 0) {
                             char line[64];
                             int len = std::snprintf(line, sizeof line, "%s %lld\n", name,
                                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                             // One short write to a pipe is atomic; the bench keeps its end
                             // open until it has stopped the window.
                             if (len > 0) {
                                 ssize_t written = ::write(fd, line, static_cast<std::size_t>(len));
                                 (void)written;
                             }
                         }
                         g_free(name);
                     }),
                     nullptr);
}

}  // namespace korvel::shell
