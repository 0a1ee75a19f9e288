#pragma once
// The wiring both hosts (window and headless) run once at start, and the
// orderly stop at the end.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "database/recording_lane.hpp"
#include "database/store_file.hpp"
#include "database/store_folder_watch.hpp"
#include "database/store_opener.hpp"
#include "emitter.hpp"
#include "events/handlers.hpp"
#include "config_watcher.hpp"
#include "logging.hpp"
#include "providers/catch_up.hpp"
#include "shutdown.hpp"

namespace korvel {

struct SetupOptions {
    logging::Console console = logging::Console::Stdout;
    // Where the database handler records sessions.
    events::SessionRecorder recorder;
    // The database file as the window found it before its SQL service
    // opened it; setup looks itself when absent.
    std::optional<database::StoreFileCheck> store_check;
    // How often the store's file is compared with what is at its path
    // besides when its folder's watch or a write says it changed.
    std::chrono::milliseconds store_look_every{2000};
    // The clock of the store's stamps, the bus and every timer; the
    // system's when absent.
    std::shared_ptr<const Clock> clock;
};

struct Application {
    AppHandle app;
    std::shared_ptr<commands::AppState> state;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<file_watcher::ConfigFileWatcher> config_watcher;
    shutdown::ShutdownCoordinator shutdown_signal;
    std::thread database_handler, frontend_handler;
    // Where the database handler records, unless the options give a recorder.
    std::shared_ptr<providers::db_helpers::RecordingLane> recording_lane;
    // Records what changed while the program was not running. Set by
    // store_opener when the store opens only later.
    std::unique_ptr<providers::catch_up::CatchUp> catch_up;
    std::mutex catch_up_mu;  // guards catch_up while store_opener or store_watch run
    // Tries again to open a store that could not be opened at start.
    std::unique_ptr<database::StoreOpener> store_opener;
    // Every few seconds, and at once when a write sees it: whether the
    // store's file is still the one at its path; when it was removed or
    // replaced, the store is opened anew on what is there now and the
    // catch-up records the sessions again into it.
    std::unique_ptr<database::StoreOpener> store_watch;
    // The store's folder watched, so that store_watch looks at once when
    // another file is put at the store's path or it is removed.
    std::shared_ptr<database::StoreFolderWatch> store_folder_watch;
    // Every few seconds: whether a provider's transcript cache folder went;
    // it is made again and the catch-up writes its transcripts again.
    std::unique_ptr<database::StoreOpener> cache_watch;

    // Tells the work in progress to end now: history scans stop inside
    // their reads and fail, uploads abort their transfers (their sessions
    // stay unsynced for the next start), sign-ins are cancelled. Commands
    // in flight then answer within moments. Returns at once; idempotent.
    void request_stop();

    // Stops everything started by setup and joins its threads: the work in
    // progress is told to stop (request_stop), commands in flight finish,
    // then the watchers stop, then the handlers. Idempotent; also run on
    // destruction.
    void shutdown();
    // Empties the store's write-ahead log into its file (shutdown does it
    // too, then closes the store).
    void checkpoint_store();
    ~Application();
};

// Runs the start-up steps that need no window. Never fails: each failing
// step is reported and start-up goes on.
std::unique_ptr<Application> setup(AppHandle app, SetupOptions options = {});

}  // namespace korvel
