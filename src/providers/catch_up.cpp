/*
 * Compares providers' session files with the rows in the store and publishes the new or changed
 * ones on the event bus. A pass goes through the registry, lets each enabled provider's lister do
 * its quick sessions through a shared Pass, and runs the postponed long ones at the end. CatchUp
 * drives passes from two threads: one for the start and for pauses in recording, one for requests
 * from the watchers. Both threads share one stop flag, which must be set before they are woken and
 * joined.
 */
#include "providers/catch_up.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "database/recording.hpp"
#include "logging.hpp"
#include "providers/missed_changes.hpp"
#include "providers/registry.hpp"
#include "recording_pause.hpp"
#include "settings.hpp"
#include "util/paths.hpp"

namespace korvel::providers::catch_up {
namespace {

constexpr const char* kTarget = "korvel_desktop::catch_up";
// Between passes while recording is paused.
constexpr std::chrono::milliseconds kFirstRetry{1000}, kLastRetry{15000};

// Cut to whole milliseconds to compare with a row's recorded_at: 5 s and 1,999,999 ns give 5001.
std::int64_t mtime_millis(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// Blocks the calling pass while the bus is more than half full, so a slow handler slows the
// listing down. Once stop is set, the wait ends and nothing is published.
void Publisher::operator()(const char* provider, const FileChangeEvent& ev) {
    // Never run so far ahead of the handlers that the bus drops events.
    while (bus_.backlog() > bus_.capacity() / 2 && !stop_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop_.load()) return;
    // Only events the bus accepted are counted, so sent() can be lower than the number of sessions
    // found.
    if (bus_.publish(provider, events::SessionUpdated{ev.session_id, ev.project_name, ev.path, ev.file_size, true}))
        ++sent_;
}

bool Pass::changed(const fs::path& path, const struct stat& st) const {
    auto it = stored->find(path_text(path));
    if (it == stored->end()) return true;
    // The size test also catches a file replaced by one with an older time. A time in the same
    // millisecond as the recording counts as unchanged if the size is equal.
    return it->second.size != static_cast<std::int64_t>(st.st_size) || mtime_millis(st) > it->second.recorded_at;
}

// The later of the two, so a modification time set ahead of the clock counts as well.
std::int64_t change_nanos(const struct stat& st) { return std::max(nanos(st.st_mtim), nanos(st.st_ctim)); }

bool Pass::transcript_current(const fs::path& cached, std::int64_t source_change) const {
    struct stat st;
    // lstat, so a link in the transcript's place is not current, whatever it leads to.
    if (::lstat(cached.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Strictly later: with the source changed at 700 ns, a transcript written at 700 ns is made
    // again and one written at 701 ns is kept, provided the store's row matches it.
    return nanos(st.st_mtim) > source_change && !changed(cached, st);
}

std::size_t run(database::Store& store, const events::EventBus& bus, const std::atomic<bool>& stop,
                const Options& options, std::shared_ptr<const Clock> clock, std::string_view only) {
    Publisher publish(bus, stop);
    std::vector<std::pair<const char*, std::vector<std::function<void()>>>> long_ones;
    // One for the whole run: the work left for later refers to it.
    std::vector<std::function<void()>> later;
    // Pass holds references to publish and later, so both are declared before it and outlive its
    // use.
    Pass pass{stop, publish, options, later, nullptr, clock ? std::move(clock) : std::make_shared<SystemClock>()};
    for (const auto& provider : provider_registry()) {
        if (stop.load()) break;
        if (!provider.catch_up) continue;
        const char* id = provider.facts->id_text;
        if (!only.empty() && only != id) continue;
        auto cfg = config::load_provider_config(id);
        if (!cfg || !cfg->enabled) continue;
        // These rows live for this turn of the loop only. Work put into later runs after they are
        // gone and must not read pass.stored, which is set back to null below.
        auto stored = database::stored_files(store, id);
        if (!stored) {
            // A failed read skips this provider alone; the others still get their pass.
            logging::app_log(logging::Level::Warn, kTarget, "Failed to read recorded sessions",
                             {{"provider", id}, {"error", stored.error()}});
            continue;
        }
        std::size_t before = publish.sent();
        later.clear();
        pass.stored = &*stored;
        provider.catch_up(*cfg, pass);
        pass.stored = nullptr;
        if (publish.sent() > before)
            logging::app_log(logging::Level::Info, kTarget, "Sessions written while not running handed for recording",
                             {{"provider", id}, {"count", std::to_string(publish.sent() - before)}});
        if (!later.empty()) long_ones.emplace_back(id, std::move(later));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly before the
        // next provider uses it.
        later.clear();
    }
    // The long work keeps the providers' order, and its count is taken afresh so that the log line
    // leaves out the quick sessions.
    for (auto& [id, works] : long_ones) {
        std::size_t before = publish.sent();
        for (auto& work : works) {
            if (stop.load()) return publish.sent();
            work();
        }
        if (publish.sent() > before)
            logging::app_log(logging::Level::Info, kTarget,
                             "Long sessions written while not running handed for recording",
                             {{"provider", id}, {"count", std::to_string(publish.sent() - before)}});
    }
    return publish.sent();
}

CatchUp::CatchUp(std::shared_ptr<database::Store> store, events::EventBus bus, std::shared_ptr<const Clock> clock) {
    // The first pass below covers every watcher started so far.
    missed_changes::forget_starts();
    // The thread holds its own copies of the store pointer, bus and clock; from this object it
    // uses only stop_, which is why it must be joined before the object goes.
    thread_ = std::thread([this, store, bus, clock] {
        (void)run(*store, bus, stop_, {}, clock);
        // While writes fail, what failed is looked for again at growing
        // intervals; once they work, everything missed is recorded.
        auto retry = kFirstRetry;
        for (;;) {
            auto due = recording_pause().wait_for_pass(retry, stop_);
            if (due == RecordingPause::Pass::Stopped) return;
            // Failed rounds wait 1, 2, 4, 8 and then 15 seconds, as doubling 8 would exceed the
            // cap. Any other outcome starts again at 1 second.
            retry = due == RecordingPause::Pass::Retry ? std::min(retry * 2, kLastRetry) : kFirstRetry;
            // Read before the pass, so the number given to pass_done leaves out failures that
            // happen during the pass.
            const auto cache_failures = recording_pause().cache_failures();
            std::size_t sent = run(*store, bus, stop_, {}, clock);
            if (due == RecordingPause::Pass::Retry && !stop_.load()) {
                // Nothing left to write (the failed session is gone, say):
                // only a write of its own tells whether the store works.
                if (sent == 0 && recording_pause().store_paused()) {
                    // A successful probe ends the pause as a recorded session would. A failed one
                    // is reported as a new failure, unless the store's waits were stopped.
                    if (auto s = store->probe_write()) {
                        recording_pause().succeeded();
                        db_helpers::writes_work_again();
                    }
                    else if (!store->waits_stopped())
                        recording_pause().failed(Error{s.error(), s.code()}, store->path().parent_path());
                }
                recording_pause().pass_done(cache_failures);
            }
            if (due == RecordingPause::Pass::Resumed)
                logging::app_log(logging::Level::Info, kTarget, "Sessions not recorded while writes failed handed for recording",
                                 {{"count", std::to_string(sent)}});
        }
    });
    // Passes here can overlap those of the first thread. Each run has its own Publisher, so their
    // counts stay separate.
    missed_ = std::thread([this, store, bus, clock] {
        // A watcher lost changes, or started: its folders are compared with
        // the store again, so what it missed, or what changed while it was
        // stopped, is recorded now rather than at a restart.
        for (;;) {
            auto asked = missed_changes::wait(stop_);
            // The wait also returns when stop_and_join wakes it, so the flag is checked before any
            // request is handled.
            if (stop_.load()) return;
            for (const auto& r : asked) {
                std::size_t sent = run(*store, bus, stop_, {}, clock, r.provider);
                // A pass cut short by the stop is not logged, as its count would be incomplete.
                if (stop_.load()) return;
                // Each asked-for pass but a loss says what it did, in one INFO.
                struct Said {
                    const char* cause;
                    const char* head;
                    const char* tail;
                };
                static const Said kSaid[] = {
                    {"",
                     "🔄 Watcher started: the catch-up looked through the watched folders for changes made while it "
                     "was stopped: ",
                     " sessions handed for recording"},
                    {missed_changes::kImported,
                     "🔄 After the import the catch-up looked through the watched folders and for the sessions gone "
                     "from them: ",
                     " sessions handed for recording"},
                    {missed_changes::kMovedOut,
                     "🔄 A session file or folder left the followed projects: the catch-up looked for the sessions "
                     "gone from there: ",
                     " sessions handed for recording"},
                    {missed_changes::kCacheLost, "🔄 Transcript cache made again: the catch-up wrote the transcripts of ",
                     " sessions again"},
                };
                // Stays null for a cause not in the table, which is then logged below as a loss of
                // changes, with the cause in the text.
                const Said* said = nullptr;
                for (const auto& s : kSaid)
                    if (r.cause == s.cause) said = &s;
                if (said) {
                    watcher_log(r.provider, logging::Level::Info, said->head + std::to_string(sent) + said->tail);
                    continue;
                }
                watcher_log(r.provider, logging::Level::Warn,
                            "⚠ File changes were dropped (" + r.cause +
                                "); the catch-up looked through the watched folders again: " + std::to_string(sent) +
                                " sessions handed for recording");
            }
        }
    });
}

CatchUp::~CatchUp() { stop_and_join(); }

// The flag is set before the wakes; otherwise a thread could wake, find it unset and go back to
// waiting, and the join would hang. The joinable checks let the destructor run this again after an
// explicit call.
void CatchUp::stop_and_join() {
    stop_.store(true);
    recording_pause().wake();
    missed_changes::wake();
    if (thread_.joinable()) thread_.join();
    if (missed_.joinable()) missed_.join();
}

}  // namespace korvel::providers::catch_up
