/*
 * Runs the bus's two consumers, each on a thread of its own: one records sessions in batches, the
 * other forwards changes to the interface. Both subscribe to the bus and to the shutdown signal,
 * and wait on the two at once through Select. The recording loop moves events from the channel
 * into Pending, which merges repeats of a file, and takes batches from there for the recorder.
 * Either loop returns when Select reports a shutdown or a closed bus.
 */
#include "events/handlers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "database/recording.hpp"
#include "logging.hpp"

namespace korvel::events {
namespace {

enum class Wake { Event, Lagged, Closed, Shutdown };

// The event is set only for Wake::Event, and the missed count means something only for
// Wake::Lagged.
struct Selected {
    Wake what;
    std::optional<SessionEvent> event;
    std::uint64_t missed = 0;
};

// Waits for the next bus outcome or the shutdown signal, looking at the two
// in random order so that neither starves the other.
class Select {
public:
    // One waker is registered with both channels, so a send on either ends the same wait. A value
    // sent between subscribing and registering is not lost, because next() polls both receivers
    // before it first waits.
    Select(Receiver<SessionEvent> bus, Receiver<shutdown::Unit> stop)
        : bus_(std::move(bus)), stop_(std::move(stop)), waker_(std::make_shared<Waker>()), rng_(std::random_device{}()) {
        bus_.channel().add_waker(waker_);
        stop_.channel().add_waker(waker_);
    }
    // Leaves the source with a null waker. Its destructor tests for that, since the source's
    // receivers no longer have a channel to unregister from.
    Select(Select&& o) noexcept
        : bus_(std::move(o.bus_)), stop_(std::move(o.stop_)), waker_(std::move(o.waker_)), rng_(o.rng_) {}
    ~Select() {
        if (!waker_) return;
        bus_.channel().remove_waker(waker_);
        stop_.channel().remove_waker(waker_);
    }

    Selected next() {
        for (;;) {
            // Polls the bus first on a 1 and the signal first on a 0; the second round of the loop
            // takes the other one.
            bool bus_first = (rng_() & 1) != 0;
            for (int i = 0; i < 2; ++i) {
                std::optional<Selected> s = (i == 0) == bus_first ? poll_bus() : poll_stop();
                if (s) return std::move(*s);
            }
            // No condition is needed here: a notify that comes between the polls and this wait has
            // set the waker's flag, so the wait returns at once. A wakeup may also be stale, which
            // costs one more round of polling.
            waker_->wait([] { return false; });
        }
    }

    // The next bus outcome without waiting, or nothing when none is queued.
    std::optional<Selected> try_bus() { return poll_bus(); }
    // Whether the shutdown signal fired, without waiting.
    bool stop_fired() { return poll_stop().has_value(); }

private:
    std::optional<Selected> poll_bus() {
        auto r = bus_.try_recv();
        if (auto* ev = std::get_if<SessionEvent>(&r)) return Selected{Wake::Event, std::move(*ev), 0};
        if (auto* lag = std::get_if<Lagged>(&r)) return Selected{Wake::Lagged, std::nullopt, lag->missed};
        if (std::holds_alternative<Closed>(r)) return Selected{Wake::Closed, std::nullopt, 0};
        return std::nullopt;
    }
    std::optional<Selected> poll_stop() {
        // Lagged counts as fired too, because a receiver can only fall behind when values were
        // sent.
        auto r = stop_.try_recv();
        // A closed signal channel never fires; only a sent value stops us.
        if (std::holds_alternative<shutdown::Unit>(r) || std::holds_alternative<Lagged>(r))
            return Selected{Wake::Shutdown, std::nullopt, 0};
        return std::nullopt;
    }

    Receiver<SessionEvent> bus_;
    Receiver<shutdown::Unit> stop_;
    std::shared_ptr<Waker> waker_;
    // Used only to choose the polling order, so a small, fast generator is enough.
    std::minstd_rand rng_;
};

// Events waiting to be recorded, in arrival order, one per session file.
class Pending {
public:
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }

    // A repeat changes only the size of the event already waiting. Sizes 10 and then 20 for the
    // same provider, session and path leave one event with size 20, still in its first place and
    // with its first sequence number and time.
    void add(SessionEvent ev) {
        const auto& p = std::get<SessionUpdated>(ev.payload);
        std::string key = ev.provider + '\n' + p.session_id + '\n' + p.file_path.native();
        auto [it, fresh] = index_.emplace(std::move(key), events_.size());
        if (fresh)
            events_.push_back(std::move(ev));
        else
            std::get<SessionUpdated>(events_[it->second].payload).file_size = p.file_size;
    }

    // Takes the oldest n events, or all when there are fewer. The index holds positions in the
    // vector, so it must shift with the erase: with 300 waiting and n = 256, 44 stay and position
    // 256 becomes 0.
    std::vector<SessionEvent> take(std::size_t n) {
        n = std::min(n, events_.size());
        std::vector<SessionEvent> out(std::make_move_iterator(events_.begin()),
                                      std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
        for (auto it = index_.begin(); it != index_.end();) {
            if (it->second < n) {
                it = index_.erase(it);
            } else {
                it->second -= n;
                ++it;
            }
        }
        return out;
    }

private:
    std::vector<SessionEvent> events_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Distinct files held back at most: beyond it, draining waits for recording.
constexpr std::size_t kMaxPending = 4 * DatabaseEventHandler::kBatchSize;

void log_lag(std::uint64_t missed) {
    (void)logging::log_provider_event("events", logging::Level::Error,
                                      "Database handler lagged " + std::to_string(missed) + " events");
}

}  // namespace

DatabaseEventHandler::DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown,
                                           SessionRecorder recorder)
    : bus_(std::move(bus)), shutdown_(std::move(shutdown)) {
    // Adapts a recorder of single sessions to the batch form, so the rest of the class knows only
    // one kind. Statuses are pushed in event order, and one failure does not stop the events after
    // it.
    recorder_ = [one = std::move(recorder)](const std::vector<SessionEvent>& events) {
        std::vector<Status> out;
        out.reserve(events.size());
        for (const auto& ev : events) {
            const auto& p = std::get<SessionUpdated>(ev.payload);
            out.push_back(one(ev.provider, p.project_name, p.session_id, p.file_path, p.file_size, std::nullopt));
        }
        return out;
    };
}

DatabaseEventHandler::DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown,
                                           SessionBatchRecorder recorder)
    : bus_(std::move(bus)), shutdown_(std::move(shutdown)), recorder_(std::move(recorder)) {}

std::vector<Status> DatabaseEventHandler::handle_events(const std::vector<SessionEvent>& events) const {
    auto out = recorder_(events);
    // Forces one status per event whatever the recorder returned, because the loop in start()
    // indexes the results by batch position.
    out.resize(events.size());
    return out;
}

std::thread DatabaseEventHandler::start(DatabaseEventHandler handler) {
    // Subscribing happens on the caller's thread, so an event published after start() returns is
    // seen even if the new thread has not run yet.
    Select sel(handler.bus_.subscribe(), handler.shutdown_.subscribe());
    return std::thread([h = std::move(handler), sel = std::move(sel)]() mutable {
        Pending pending;
        for (;;) {
            // Blocks only when there is nothing to record. With events left over from the last
            // batch it just checks for shutdown, which therefore takes effect between batches and
            // leaves the rest unrecorded.
            if (pending.empty()) {
                Selected s = sel.next();
                switch (s.what) {
                    case Wake::Event: pending.add(std::move(*s.event)); break;
                    case Wake::Lagged: log_lag(s.missed); continue;
                    case Wake::Closed:
                        (void)logging::log_provider_event("events", logging::Level::Info, "Database handler stopped (event bus closed)");
                        return;
                    case Wake::Shutdown:
                        (void)logging::log_provider_event("events", logging::Level::Info, "Database handler gracefully shutting down");
                        return;
                }
            } else if (sel.stop_fired()) {
                (void)logging::log_provider_event("events", logging::Level::Info, "Database handler gracefully shutting down");
                return;
            }
            // What else is queued joins without waiting; a close is seen
            // once everything before it is recorded.
            while (pending.size() < kMaxPending) {
                auto s = sel.try_bus();
                // Breaking off on a close loses nothing: a closed, drained channel reports it
                // again on each later poll, and next() sees it once pending is empty.
                if (!s || s->what == Wake::Closed) break;
                if (s->what == Wake::Lagged)
                    log_lag(s->missed);
                else
                    pending.add(std::move(*s->event));
            }
            // Pending may hold up to 1024 files, four batches, so one drain can feed several
            // rounds.
            auto batch = pending.take(kBatchSize);
            auto results = h.handle_events(batch);
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (!results[i])
                    providers::db_helpers::log_handler_error(batch[i].provider,
                                                             Error{results[i].error(), results[i].code()});
        }
    });
}

FrontendEventHandler::FrontendEventHandler(AppHandle app, EventBus bus, shutdown::ShutdownCoordinator shutdown,
                                           std::function<bool()> recording)
    : app_(std::move(app)), bus_(std::move(bus)), shutdown_(std::move(shutdown)), recording_(std::move(recording)) {}

std::thread FrontendEventHandler::start(FrontendEventHandler handler) {
    Select sel(handler.bus_.subscribe(), handler.shutdown_.subscribe());
    return std::thread([h = std::move(handler), sel = std::move(sel)]() mutable {
        for (;;) {
            Selected s = sel.next();
            switch (s.what) {
                case Wake::Event: {
                    const auto& p = std::get<SessionUpdated>(s.event->payload);
                    // Without a window, or while the store records nothing, the event is taken and
                    // dropped, so this subscriber does not hold up the backlog.
                    if (!h.app_ || (h.recording_ && !h.recording_())) break;
                    (void)h.app_->emit("session-updated", ojson(p.session_id));
                    // Only a file seen being written is activity: the page's live rule
                    // reads this, never the store's updates of a row.
                    if (!p.from_history) (void)h.app_->emit(std::string(kSessionActivityEvent), ojson(p.session_id));
                    break;
                }
                // Missed events are not made up for here; the loop simply goes on with the oldest
                // one still held.
                case Wake::Lagged: break;
                case Wake::Closed:
                    (void)logging::log_provider_event("events", logging::Level::Info, "Frontend handler stopped (event bus closed)");
                    return;
                case Wake::Shutdown:
                    (void)logging::log_provider_event("events", logging::Level::Info, "Frontend handler gracefully shutting down");
                    return;
            }
        }
    });
}

}  // namespace korvel::events
