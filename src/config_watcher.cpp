/*
 * Watches the configuration directory on a thread of its own and emits "config-changed" to the
 * window when config.json changes. The notify service sends changes into a channel; the thread
 * takes them out, drops those that do not concern the file, then those the debouncer refuses, and
 * emits for the rest. Destroying the watcher closes the channel and waits for the thread.
 */
#include "config_watcher.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <iostream>

#include "settings.hpp"
#include "util/fs_notify.hpp"

namespace korvel::file_watcher {

namespace notify = fs_notify;

// We watch the directory rather than the file: config.json is replaced by
// rename on every save (ours or an editor's), and a watch on the file itself
// would end with the first replacement.
struct ConfigFileWatcher::Impl {
    fs::path dir, file;
    AppHandle window;
    std::unique_ptr<notify::NotifyService> service;
    std::thread thread;

    ~Impl() {
        // Dropping the service closes the channel, which ends the thread.
        service.reset();
        // When the start fails early, an Impl is destroyed whose thread never ran; joining that
        // one would throw.
        if (thread.joinable()) thread.join();
    }

    bool is_relevant(const notify::Change& c) const {
        if (c.kind != notify::ChangeKind::Create && c.kind != notify::ChangeKind::Modify &&
            c.kind != notify::ChangeKind::Remove)
            return false;
        for (const auto& p : c.paths) {
            if (p == file) return true;
            // The directory itself changed: counts while it still exists.
            struct stat st;
            if (p == dir && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        }
        return false;
    }

    void run(notify::ChangeReceiver rx) {
        Debouncer debounce;
        for (;;) {
            // The timeout has no task of its own, the loop just waits again. What ends the thread
            // is the disconnect.
            auto r = rx.recv_timeout(std::chrono::hours(24));
            if (std::holds_alternative<notify::Disconnected>(r)) return;
            if (std::holds_alternative<notify::TimedOut>(r)) continue;
            auto& n = std::get<notify::Notification>(r);
            if (auto* e = std::get_if<notify::ServiceError>(&n)) {
                std::cerr << "File watcher error: " << notify::describe(*e) << "\n";
                // Keeps a service that fails again and again from filling the error output. The
                // destructor's join waits for the rest of this pause.
                std::this_thread::sleep_for(std::chrono::seconds(5));
                continue;
            }
            // Tested before the debouncer because accept() moves its time on even for a dropped
            // change; other files in the directory would otherwise hold back real ones. With
            // relevant changes at 0, 300, 700 and 1200 ms, the first and the last are reported.
            if (!is_relevant(std::get<notify::Change>(n))) continue;
            if (!debounce.accept(std::chrono::steady_clock::now())) continue;
            if (window) {
                if (auto s = window->emit("config-changed", ojson(nullptr)); !s)
                    std::cerr << "Failed to emit config-changed event: " << s.error() << "\n";
            }
        }
    }
};

ConfigFileWatcher::ConfigFileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ConfigFileWatcher::~ConfigFileWatcher() = default;

Result<std::unique_ptr<ConfigFileWatcher>> start_config_file_watcher(AppHandle window) {
    auto dir = config::get_config_dir();
    if (!dir) return err("Failed to get config file path: " + dir.error());
    auto impl = std::make_unique<ConfigFileWatcher::Impl>();
    impl->file = *dir / "config.json";
    impl->dir = impl->file.parent_path();
    if (impl->dir.empty()) return err("Could not determine config directory");
    impl->window = std::move(window);
    auto [tx, rx] = notify::make_channel();
    auto service = notify::make_inotify_service(tx.handler());
    if (!service) return std::move(service).take_error();
    impl->service = std::move(service).value();
    KORVEL_TRY(impl->service->watch(impl->dir, notify::Recursion::NonRecursive));
    // The thread may keep this plain pointer: moving the unique_ptr below does not move the Impl,
    // and its destructor joins the thread before the members go.
    auto* raw = impl.get();
    raw->thread = std::thread([raw, rx = std::move(rx)]() mutable { raw->run(std::move(rx)); });
    return std::make_unique<ConfigFileWatcher>(std::move(impl));
}

}  // namespace korvel::file_watcher
