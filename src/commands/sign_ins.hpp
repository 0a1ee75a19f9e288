#pragma once
// The sign-ins in progress and what they wait for.

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "auth_server.hpp"
#include "util/process.hpp"

namespace korvel::commands {

// What a sign-in waits for, and the sign-ins now waiting, so shutdown can
// end them instead of waiting out their five minutes, and the user can call
// off the ones in progress.
class SignIns {
public:
    struct Settings {
        auth_server::AuthServerOptions server;
        std::chrono::milliseconds callback_wait{std::chrono::minutes(5)};
        // How long the opener may take to report failure before the wait
        // for the callback goes on without its answer.
        std::chrono::milliseconds opener_wait{std::chrono::seconds(10)};
    };

    Settings settings() const;
    void set_settings(Settings s);

    // Registers a running server; once cancel_all has run it is cancelled
    // at once instead.
    void add(auth_server::AuthServer* server);
    void remove(auth_server::AuthServer* server);
    // Ends every waiting sign-in now and every later one at once.
    void cancel_all();
    bool cancelled() const;

    // Ends the sign-ins now in progress; later ones run as usual.
    void cancel_waiting();
    // True once shutdown or cancel_waiting has ended this sign-in.
    bool ending(const auth_server::AuthServer* server) const;
    // True when cancel_waiting ended this sign-in.
    bool called_off(const auth_server::AuthServer* server) const;
    // Takes the sign-in out of reach of cancel_waiting before its account
    // is stored; false when it was called off first.
    bool claim(auth_server::AuthServer* server);

    // An opener that outlived its sign-in, reaped later.
    void keep(process::ChildProcess child);
    void reap();

private:
    mutable std::mutex mu_;
    Settings settings_;
    std::set<auth_server::AuthServer*> active_;
    bool cancelled_ = false;
    std::set<const auth_server::AuthServer*> called_off_;
    std::vector<process::ChildProcess> lingering_;
};

}  // namespace korvel::commands
