#include "app.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <sys/stat.h>

#include "auth_server.hpp"
#include "commands/watcher_commands.hpp"
#include "settings.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "database/recording_lane.hpp"
#include "database/store.hpp"
#include "providers/missed_changes.hpp"
#include "providers/registry.hpp"
#include "providers/transcript_cache.hpp"
#include "providers/session_file_facts.hpp"
#include "recording_pause.hpp"
#include "upload_queue/queue.hpp"

namespace korvel {
namespace {

// The first open at start waits this long at most for another program's
// lock; after that the store is tried again in the background.
constexpr std::chrono::milliseconds kStartWait{250}, kFirstRetry{250}, kLastRetry{4000};
// How often a provider's transcript cache folder is looked at.
constexpr std::chrono::milliseconds kWatchEvery{2000};
// How long a store path found empty is waited on for a link to its moved file.
constexpr std::chrono::milliseconds kGoneGrace{1000};

struct Opening {
    bool open = false;
    bool retry = false;  // could not be opened now; may be later
};

// One attempt at opening the store unless its file must stay closed; what
// the window is to be told about it becomes the store's notice. `given`: the
// window's look at the file, for the first attempt.
Opening open_store(database::Store& store, const database::StoreFileCheck* given, const char* target, bool first) {
    auto path = database::database_path();
    if (!path) {
        logging::app_log(logging::Level::Error, target, "Failed to initialize database: " + path.error());
        store.set_closed_cause(path.error());
        return {};
    }
    auto check = given ? *given : database::check_store_file(*path);
    database::log_store_file_check(check);
    ojson notice = database::store_notice(check);
    Opening out;
    if (!check.may_open()) {
        store.set_closed_cause(check.state == database::StoreFileState::Newer ? "it was written by a newer version"
                                                                              : check.cause);
        // Damaged but not movable (a read-only folder): moved once it can be.
        out.retry = check.state == database::StoreFileState::Stuck;
    } else if (auto s = store.open(*path, first ? kStartWait : database::kBusyWait); !s) {
        if (first)
            logging::app_log(logging::Level::Error, target,
                             "Failed to initialize database: " + s.error() + "; it is tried again in the background");
        notice = database::store_unavailable_notice(*path, s.error(), true, s.code());
        store.set_closed_cause(s.error());
        out.retry = true;
    } else {
        out.open = true;
        store.set_closed_cause({});
    }
    store.set_notice(std::move(notice));
    return out;
}

}  // namespace

std::unique_ptr<Application> setup(AppHandle app, SetupOptions options) {
    constexpr const char* target = "korvel_desktop";
    if (auto s = config::ensure_logs_dir(); s) {
        logging::init_logging(options.console);
    } else {
        // The application log is not set up, so this would go nowhere.
        std::cerr << "Failed to initialize logging: " << s.error() << "\n";
    }
    // A run killed during a settings or index save leaves its temporary file.
    if (auto dir = Paths::current().korvel_dir()) {
        for (const auto& d : {*dir, *dir / "providers"}) file_io::remove_stale_temp_files(d);
        for (const auto& p : providers::provider_registry())
            if (p.own_dir) file_io::remove_stale_temp_files(*dir / p.own_dir);
    }
    // One clock for the store's stamps, the bus's and every timer of the app.
    std::shared_ptr<const Clock> clock = options.clock ? options.clock : std::make_shared<SystemClock>();
    auto store = std::make_shared<database::Store>(clock);
    const Opening opening =
        open_store(*store, options.store_check ? &*options.store_check : nullptr, target, true);
    store->set_app_handle(app);
    // The window may not listen yet: it also asks for the notice (get_store_notice).
    if (auto notice = store->notice(); app && !notice.is_null()) (void)app->emit(database::kStoreNoticeEvent, notice);

    auto out = std::make_unique<Application>();
    const auto& shutdown = out->shutdown_signal;
    events::EventBus bus(1000, clock);
    events::SessionBatchRecorder recorder;
    if (options.recorder) {
        events::DatabaseEventHandler one(bus, shutdown, options.recorder);
        out->database_handler = events::DatabaseEventHandler::start(std::move(one));
    } else {
        providers::db_helpers::RecordingLane::Options lane;
        lane.read = [](const std::string& provider, const fs::path& path, const providers::db_helpers::FactsLimits& limits) {
            return providers::db_helpers::read_session_file_facts(provider, path, limits);
        };
        out->recording_lane = std::make_shared<providers::db_helpers::RecordingLane>(store, std::move(lane));
        recorder = [lane = out->recording_lane](const std::vector<events::SessionEvent>& events) {
            std::vector<providers::db_helpers::ObservedSession> sessions;
            sessions.reserve(events.size());
            for (const auto& ev : events) {
                const auto& p = std::get<events::SessionUpdated>(ev.payload);
                sessions.push_back(
                    {ev.provider, p.project_name, p.session_id, p.file_path, p.file_size, std::nullopt, p.from_history});
            }
            return lane->record(sessions);
        };
        out->database_handler =
            events::DatabaseEventHandler::start(events::DatabaseEventHandler(bus, shutdown, std::move(recorder)));
    }
    out->frontend_handler = events::FrontendEventHandler::start(
        events::FrontendEventHandler(app, bus, shutdown, [store] { return store->is_open(); }));

    out->app = app;
    // The window shows a pause of recording (writes failing) until it ends.
    recording_pause().set_listener([app](const RecordingStatus& s) {
        if (app) (void)app->emit("recording-status", to_json(s));
    });
    out->state = std::make_shared<commands::AppState>(std::move(bus), store, clock);
    out->state->upload_queue->set_app_handle(app);
    commands::start_enabled_watchers(*out->state);
    // After the watchers: a file changing from now on is theirs too, and one
    // published twice is merely updated. Nothing here waits for it.
    // With a new store (the old one damaged) this records every session again.
    if (store->is_open())
        out->catch_up = std::make_unique<providers::catch_up::CatchUp>(store, out->state->event_bus, clock);
    // The start-up catch-up again, from scratch: every session not in the
    // store as it is now is recorded.
    auto restart_catch_up = [store, clock, a = out.get()] {
        std::lock_guard lk(a->catch_up_mu);
        if (a->catch_up) a->catch_up->stop_and_join();
        a->catch_up = std::make_unique<providers::catch_up::CatchUp>(store, a->state->event_bus, clock);
    };
    {
        struct Lost {
            bool pending = false;
            database::StoreChange change = database::StoreChange::Replaced;
            // Found damaged while used: how it was set aside, for the next open.
            std::optional<database::StoreFileCheck> damaged;
            // When the path was first seen empty.
            std::optional<std::chrono::steady_clock::time_point> gone_since;
        };
        auto lost = std::make_shared<Lost>();
        // Another program opening the file put at the path plays whatever
        // log is beside it: the old file's is let go as soon as the
        // folder's watch tells, the look being only for what it cannot.
        std::shared_ptr<database::StoreFolderWatch> folder;
        if (auto path = database::database_path()) folder = std::make_shared<database::StoreFolderWatch>(*path);
        out->store_folder_watch = folder;
        out->store_watch = std::make_unique<database::StoreOpener>(
            [store, app, lost, restart_catch_up, target, folder] {
                // The folder made again since (or another in its place).
                if (folder) folder->rearm();
                // A move to another disk is a copy, the removal, then a link
                // left in its place: a path found empty is looked at again
                // before a new store is started in it, which the link could
                // then not be made over.
                struct stat at;
                if (store->file_replaced() && ::lstat(store->path().c_str(), &at) != 0 && errno == ENOENT) {
                    const auto now = std::chrono::steady_clock::now();
                    if (!lost->gone_since) lost->gone_since = now;
                    if (now - *lost->gone_since < kGoneGrace) return false;
                }
                lost->gone_since.reset();
                if (auto what = store->detach_replaced()) {
                    using Gone = database::Store::Lost;
                    using Change = database::StoreChange;
                    lost->pending = true;
                    lost->change = *what == Gone::Removed ? Change::Removed
                                   : *what == Gone::Moved ? Change::Moved
                                                          : Change::Replaced;
                    logging::app_log(logging::Level::Warn, target,
                                     lost->change == Change::Removed
                                         ? "⚠ The session database was removed while running; nothing more is written "
                                           "to the removed file, and a new store is started at its path"
                                     : lost->change == Change::Moved
                                         ? "⚠ The session database was moved while running, a link left at its path; "
                                           "what it held was written into the moved file, which is used from now on"
                                         : "⚠ The session database was replaced by another file while running; nothing "
                                           "more is written to the old file, and the new one is checked and used",
                                     {{"file", path_text(store->path())}});
                }
                if (auto cause = store->take_damage()) {
                    // Closed first: nothing more is read from or written to it.
                    store->close_damaged();
                    lost->pending = true;
                    lost->damaged = database::set_aside_damaged(store->path(), "found while it was used: " + *cause);
                    logging::app_log(logging::Level::Warn, target,
                                     "⚠ The session database was found damaged while running (" + *cause +
                                         "); it is set aside and a new store is started at its path",
                                     {{"file", path_text(store->path())}});
                }
                if (!lost->pending) return false;
                const ojson before = store->notice();
                auto damaged = std::move(lost->damaged);
                lost->damaged.reset();
                Opening now = open_store(*store, damaged ? &*damaged : nullptr, target, false);
                if (!damaged)
                    store->set_notice(database::store_replaced_notice(store->path(), lost->change, store->notice()));
                if (app && store->notice() != before) (void)app->emit(database::kStoreNoticeEvent, store->notice());
                lost->pending = now.retry;
                if (now.open) {
                    logging::app_log(logging::Level::Info, target,
                                     "The session database at its path opened: sessions are recorded again from their files");
                    restart_catch_up();
                }
                return false;
            },
            options.store_look_every, options.store_look_every);
        store->set_on_replaced([watch = out->store_watch.get()] { watch->wake(); });
        if (folder) folder->start([watch = out->store_watch.get()] { watch->wake(); });
    }
    {
        std::vector<std::string> cached;
        for (const auto& p : providers::provider_registry())
            if (p.cached_transcripts) cached.push_back(p.facts->id_text);
        auto keeper = std::make_shared<providers::transcript_cache::FolderKeeper>();
        (void)keeper->look(cached);
        out->cache_watch = std::make_unique<database::StoreOpener>(
            [keeper, cached] {
                for (auto& lost : keeper->look(cached)) {
                    if (!lost.made) {
                        logging::log_or_report(lost.provider_id, logging::Level::Error,
                                               "Failed to make the transcript cache folder again: " +
                                                   lost.made.error());
                        continue;
                    }
                    logging::log_or_report(lost.provider_id, logging::Level::Warn,
                                           "⚠ Transcript cache folder was gone; made it again, and its sessions' "
                                           "transcripts are written again");
                    providers::missed_changes::cache_lost(lost.provider_id);
                }
                return false;
            },
            kWatchEvery, kWatchEvery);
    }
    if (opening.retry) {
        // Joined by shutdown before it looks at catch_up.
        out->store_opener = std::make_unique<database::StoreOpener>(
            [store, app, clock, a = out.get(), target] {
                const ojson before = store->notice();
                Opening now = open_store(*store, nullptr, target, false);
                ojson notice = store->notice();
                // Null too: the window drops the notice it shows.
                if (app && notice != before) (void)app->emit(database::kStoreNoticeEvent, notice);
                if (now.open) {
                    logging::app_log(logging::Level::Info, target, "The session database opened: recording starts");
                    std::lock_guard lk(a->catch_up_mu);
                    a->catch_up = std::make_unique<providers::catch_up::CatchUp>(store, a->state->event_bus, clock);
                }
                return !now.retry;
            },
            kFirstRetry, kLastRetry);
    }
    out->dispatcher = std::make_unique<commands::Dispatcher>(out->state, app);
    if (const char* ports = std::getenv(auth_server::kCallbackPortsEnv)) {
        if (auto list = auth_server::parse_port_list(ports)) {
            auto s = out->state->sign_ins->settings();
            s.server.ports = std::move(*list);
            out->state->sign_ins->set_settings(std::move(s));
        } else {
            logging::app_log(logging::Level::Warn, target,
                             std::string(auth_server::kCallbackPortsEnv) + " is not a list of ports; the standard ones are used");
        }
    }

    auto watcher = file_watcher::start_config_file_watcher(app);
    if (watcher)
        out->config_watcher = std::move(watcher).value();
    else
        logging::app_log(logging::Level::Warn, target, "Failed to start config file watcher: " + watcher.error());
    return out;
}

void Application::request_stop() {
    if (!state) return;
    state->stop.request_stop();
    // A write waiting for another program's lock gives up now.
    state->store->stop_waiting();
    // A sign-in would otherwise hold the runtime for its whole wait.
    state->sign_ins->cancel_all();
    // Joins the upload threads once their transfers are aborted: quick.
    state->upload_queue->stop();
}

void Application::shutdown() {
    request_stop();
    recording_pause().set_listener({});
    // Before catch_up, which they may set.
    if (state) state->store->set_on_replaced({});
    if (store_opener) store_opener->stop_and_join();
    // It wakes store_watch.
    if (store_folder_watch) store_folder_watch->stop_and_join();
    if (store_watch) store_watch->stop_and_join();
    if (cache_watch) cache_watch->stop_and_join();
    // First: a huge file being read must not hold up the rest of the stop.
    if (recording_lane) recording_lane->stop();
    config_watcher.reset();
    if (catch_up) catch_up->stop_and_join();
    if (state) {
        // In-flight commands may still start watchers: let them finish first.
        state->runtime->shutdown();
        state->watchers->clear();
    }
    if (database_handler.joinable() || frontend_handler.joinable()) {
        (void)shutdown_signal.shutdown();
        if (database_handler.joinable()) database_handler.join();
        if (frontend_handler.joinable()) frontend_handler.join();
    }
    checkpoint_store();
    // Every thread that used it is joined: closed now, the log removed
    // unless another connection to the file is still open (the window's
    // page closes its own after).
    if (state && state->store) state->store->close();
}

void Application::checkpoint_store() {
    if (state && state->store && state->store->is_open()) (void)state->store->checkpoint();
}

Application::~Application() { shutdown(); }

}  // namespace korvel
