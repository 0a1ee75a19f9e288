/*
 * Watches the config directory with inotify on a background thread and emits "config-changed" when
 * config.json is touched. The thread sleeps in poll on two descriptors, the inotify queue and an
 * eventfd that serves only to stop it. Each event read passes a relevance test and then the
 * debouncer before the interface is told. Destroying the watcher signals the eventfd and joins the
 * thread.
 */
#include "file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>

#include "config.hpp"

namespace korvel::file_watcher {

// We watch the directory rather than the file: config.json is replaced by
// rename on every save (ours or an editor's), and a watch on the file itself
// would end with the first replacement.
struct ConfigFileWatcher::Impl {
    int inotify_fd = -1;
    int stop_fd = -1;
    fs::path dir, file;
    AppHandle window;
    std::thread thread;

    // The thread must be joined before the descriptors are closed, since it polls and reads them
    // until it returns. When setup failed early there is no thread, and only the descriptors that
    // were opened are closed.
    ~Impl() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // Waits up to `ms` (or forever when negative); false when told to stop.
    bool wait_readable(int ms, bool& readable) {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, ms);
            if (n < 0 && errno == EINTR) continue;
            // The stop descriptor is looked at first, so a steady stream of file events cannot
            // delay stopping. A timeout leaves both results at zero and returns true with
            // `readable` false.
            if (fds[1].revents) return false;
            readable = n > 0 && (fds[0].revents & POLLIN);
            return true;
        }
    }

    bool is_relevant(const inotify_event& ev) const {
        if (ev.mask & IN_IGNORED) return false;
        // Events for entries in the directory carry a name, and only config.json's counts; events
        // on the directory itself carry none.
        if (ev.len > 0 && ev.name[0] != '\0') return dir / ev.name == file;
        // The directory itself changed: counts while it still exists.
        struct stat st;
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    void run() {
        Debouncer debounce;
        // Aligned because the events are read in place through a cast pointer.
        alignas(inotify_event) char buf[16384];
        for (;;) {
            bool readable = false;
            if (!wait_readable(-1, readable)) return;
            if (!readable) continue;
            ssize_t n = ::read(inotify_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                std::cerr << "File watcher error: Io(" << errno_text(errno) << ")\n";
                bool dummy;
                // Backs off for up to five seconds after a read error, but returns at once when
                // told to stop.
                if (!wait_readable(5000, dummy)) return;
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                // Events vary in length by their name, so the offset moves on before any
                // `continue` below can skip the rest.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // An overflow event has no name, so without this test it would pass for a change
                // of the directory itself.
                if (ev->mask & IN_Q_OVERFLOW) {
                    std::cerr << "File watcher error: Generic(\"inotify event queue overflowed\")\n";
                    // Pause like for any error; queued events wait meanwhile.
                    std::this_thread::sleep_for(std::chrono::seconds(5));
                    continue;
                }
                if (!is_relevant(*ev)) continue;
                // Tested after relevance, so that changes to other files in the directory do not
                // use up the debounce interval.
                if (!debounce.accept(std::chrono::steady_clock::now())) continue;
                if (window) {
                    if (auto s = window->emit("config-changed", ojson(nullptr)); !s)
                        std::cerr << "Failed to emit config-changed event: " << s.error() << "\n";
                }
            }
        }
    }
};

ConfigFileWatcher::ConfigFileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfigFileWatcher::~ConfigFileWatcher() = default;

Result<std::unique_ptr<ConfigFileWatcher>> start_config_file_watcher(AppHandle window) {
    auto dir = config::get_config_dir();
    if (!dir) return err("Failed to get config file path: " + dir.error());
    auto impl = std::make_unique<ConfigFileWatcher::Impl>();
    impl->file = *dir / "config.json";
    impl->dir = impl->file.parent_path();
    if (impl->dir.empty()) return err("Could not determine config directory");
    impl->window = std::move(window);
    impl->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (impl->inotify_fd < 0) return err(errno_text(errno));
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stop_fd < 0) return err(errno_text(errno));
    // IN_MOVED_TO is what reports a save that renames a new file over the old one.
    constexpr std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (::inotify_add_watch(impl->inotify_fd, impl->dir.c_str(), mask) < 0) return err(errno_text(errno));
    // Started last, once both descriptors and the watch exist. The raw pointer stays valid when
    // the unique_ptr is moved, and Impl's destructor joins the thread before the object goes.
    auto* raw = impl.get();
    raw->thread = std::thread([raw] { raw->run(); });
    return std::make_unique<ConfigFileWatcher>(std::move(impl));
}

}  // namespace korvel::file_watcher
