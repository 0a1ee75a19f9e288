#include "database/store_folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace korvel::database {
namespace {

// What may mean another file at the name, or none: a rename onto it or
// away, a file made or removed there, a link count or mode changed (a
// hard link taken away, `ln` over it).
constexpr std::uint32_t kNamed = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
// The folder itself gone or moved, or events dropped: look all the same.
constexpr std::uint32_t kLook = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;

}  // namespace

StoreFolderWatch::StoreFolderWatch(std::filesystem::path file) : file_(std::move(file)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ >= 0 && wake_ >= 0) rearm();
}

void StoreFolderWatch::start(std::function<void()> changed) {
    if (inotify_ < 0 || wake_ < 0 || thread_.joinable()) return;
    changed_ = std::move(changed);
    thread_ = std::thread([this] { run(); });
}

StoreFolderWatch::~StoreFolderWatch() {
    stop_and_join();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void StoreFolderWatch::rearm() {
    if (inotify_ < 0) return;
    const std::filesystem::path dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    // The same folder gives the same watch; one made again gives another,
    // and the old one's IN_IGNORED comes in by itself.
    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), kNamed | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    std::lock_guard lk(mu_);
    if (wd >= 0)
        wd_ = wd;
    else
        wd_.reset();
}

bool StoreFolderWatch::watching() const {
    std::lock_guard lk(mu_);
    return wd_.has_value();
}

void StoreFolderWatch::stop_and_join() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
}

void StoreFolderWatch::run() {
    const std::string name = file_.filename().string();
    alignas(inotify_event) std::array<char, 16 * 1024> buf;
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool tell = false;
        for (;;) {
            const ssize_t n = ::read(inotify_, buf.data(), buf.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & kLook) {
                    tell = true;
                    if (ev->mask & IN_IGNORED) {
                        std::lock_guard lk(mu_);
                        if (wd_ == ev->wd) wd_.reset();
                    }
                } else if ((ev->mask & kNamed) && ev->len > 0 && name == ev->name) {
                    tell = true;
                }
            }
        }
        if (tell && changed_) changed_();
    }
}

}  // namespace korvel::database
