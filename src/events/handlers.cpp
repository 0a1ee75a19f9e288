#include "events/handlers.hpp"

#include <random>

#include "logging.hpp"

namespace korvel::events {
namespace {

enum class Wake { Event, Lagged, Closed, Shutdown };

struct Selected {
    Wake what;
    std::optional<SessionEvent> event;
    std::uint64_t missed = 0;
};

// Waits for the next bus outcome or the shutdown signal, looking at the two
// in random order so that neither starves the other.
class Select {
public:
    Select(Receiver<SessionEvent> bus, Receiver<shutdown::Unit> stop)
        : bus_(std::move(bus)), stop_(std::move(stop)), waker_(std::make_shared<Waker>()), rng_(std::random_device{}()) {
        bus_.channel().add_waker(waker_);
        stop_.channel().add_waker(waker_);
    }
    Select(Select&& o) noexcept
        : bus_(std::move(o.bus_)), stop_(std::move(o.stop_)), waker_(std::move(o.waker_)), rng_(o.rng_) {}
    ~Select() {
        if (!waker_) return;
        bus_.channel().remove_waker(waker_);
        stop_.channel().remove_waker(waker_);
    }

    Selected next() {
        for (;;) {
            bool bus_first = (rng_() & 1) != 0;
            for (int i = 0; i < 2; ++i) {
                std::optional<Selected> s = (i == 0) == bus_first ? poll_bus() : poll_stop();
                if (s) return std::move(*s);
            }
            waker_->wait([] { return false; });
        }
    }

private:
    std::optional<Selected> poll_bus() {
        auto r = bus_.try_recv();
        if (auto* ev = std::get_if<SessionEvent>(&r)) return Selected{Wake::Event, std::move(*ev), 0};
        if (auto* lag = std::get_if<Lagged>(&r)) return Selected{Wake::Lagged, std::nullopt, lag->missed};
        if (std::holds_alternative<Closed>(r)) return Selected{Wake::Closed, std::nullopt, 0};
        return std::nullopt;
    }
    std::optional<Selected> poll_stop() {
        auto r = stop_.try_recv();
        // A closed signal channel never fires; only a sent value stops us.
        if (std::holds_alternative<shutdown::Unit>(r) || std::holds_alternative<Lagged>(r))
            return Selected{Wake::Shutdown, std::nullopt, 0};
        return std::nullopt;
    }

    Receiver<SessionEvent> bus_;
    Receiver<shutdown::Unit> stop_;
    std::shared_ptr<Waker> waker_;
    std::minstd_rand rng_;
};

}  // namespace

DatabaseEventHandler::DatabaseEventHandler(EventBus bus, shutdown::ShutdownCoordinator shutdown,
                                           SessionRecorder recorder)
    : bus_(std::move(bus)), shutdown_(std::move(shutdown)), recorder_(std::move(recorder)) {}

Status DatabaseEventHandler::handle_event(const SessionEvent& event) const {
    const auto& p = std::get<SessionUpdated>(event.payload);
    return recorder_(event.provider, p.project_name, p.session_id, p.file_path, p.file_size, std::nullopt);
}

std::thread DatabaseEventHandler::start(DatabaseEventHandler handler) {
    Select sel(handler.bus_.subscribe(), handler.shutdown_.subscribe());
    return std::thread([h = std::move(handler), sel = std::move(sel)]() mutable {
        for (;;) {
            Selected s = sel.next();
            switch (s.what) {
                case Wake::Event:
                    if (auto r = h.handle_event(*s.event); !r)
                        (void)logging::log_provider_event(s.event->provider, logging::Level::Error,
                                                          "Database handler error: " + r.error());
                    break;
                case Wake::Lagged:
                    (void)logging::log_provider_event("events", logging::Level::Error,
                                                      "Database handler lagged " + std::to_string(s.missed) + " events");
                    break;
                case Wake::Closed:
                    (void)logging::log_provider_event("events", logging::Level::Info, "Database handler stopped (event bus closed)");
                    return;
                case Wake::Shutdown:
                    (void)logging::log_provider_event("events", logging::Level::Info, "Database handler gracefully shutting down");
                    return;
            }
        }
    });
}

FrontendEventHandler::FrontendEventHandler(AppHandle app, EventBus bus, shutdown::ShutdownCoordinator shutdown)
    : app_(std::move(app)), bus_(std::move(bus)), shutdown_(std::move(shutdown)) {}

std::thread FrontendEventHandler::start(FrontendEventHandler handler) {
    Select sel(handler.bus_.subscribe(), handler.shutdown_.subscribe());
    return std::thread([h = std::move(handler), sel = std::move(sel)]() mutable {
        for (;;) {
            Selected s = sel.next();
            switch (s.what) {
                case Wake::Event: {
                    const auto& p = std::get<SessionUpdated>(s.event->payload);
                    if (h.app_) (void)h.app_->emit("session-updated", ojson(p.session_id));
                    break;
                }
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
