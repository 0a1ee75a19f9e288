#pragma once
#include "events/broadcast.hpp"

namespace korvel::shutdown {

struct Unit {};

// The process-wide stop signal. Copies share one signal.
class ShutdownCoordinator {
public:
    ShutdownCoordinator() : sender_(10) {}
    Receiver<Unit> subscribe() const { return sender_.subscribe(); }
    // Fires the signal; false when nobody listens.
    bool shutdown() const { return sender_.send(Unit{}); }

private:
    Sender<Unit> sender_;
};

}  // namespace korvel::shutdown
