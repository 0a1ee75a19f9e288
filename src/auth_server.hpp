#pragma once
// The one-shot local HTTP server that receives the browser's redirect at the
// end of a sign-in, carrying the new account key and tenant.
//
// It listens on 127.0.0.1 only, answers one request per connection, and
// takes exactly one GET to
// /callback/<nonce>, where the nonce is fresh per server: a web page or a
// local program that does not know the address cannot hand the sign-in a key
// of its choosing. Every other request, and every request after the first
// callback or after the wait has ended, gets the request-error page and
// delivers nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::auth_server {

struct AuthCallbackData {
    std::string key;  // secret: never logged, shown or put in an error text
    std::string tenant_id;
    std::string tenant_name;
};

struct AuthError {
    enum class Kind { ServerStart, Timeout, AuthFailed, NoAvailablePort };
    Kind kind;
    std::string text;  // what ServerStart and AuthFailed carry

    static AuthError server_start(std::string cause) { return {Kind::ServerStart, std::move(cause)}; }
    static AuthError timeout() { return {Kind::Timeout, {}}; }
    static AuthError failed(std::string message) { return {Kind::AuthFailed, std::move(message)}; }
    static AuthError no_available_port() { return {Kind::NoAvailablePort, {}}; }

    std::string display() const;
};

using AuthOutcome = std::variant<AuthCallbackData, AuthError>;

inline constexpr std::array<std::uint16_t, 6> kCandidatePorts{8765, 8766, 8767, 8768, 8769, 8770};

// The headless host takes its callback ports from here when set ("a,b,c"),
// so a test can run a sign-in without those candidates being free.
inline constexpr const char* kCallbackPortsEnv = "KORVEL_AUTH_CALLBACK_PORTS";
// Up to 64 comma-separated ports 1-65535; nothing when the text is not that.
std::optional<std::vector<std::uint16_t>> parse_port_list(std::string_view text);

struct AuthServerOptions {
    std::vector<std::uint16_t> ports{kCandidatePorts.begin(), kCandidatePorts.end()};
    // The outcome reaches the waiter this long after the browser got its
    // page, so the page is out before the sign-in shuts the server down.
    std::chrono::milliseconds delivery_delay{500};
    std::chrono::milliseconds shutdown_pause{100};
    // A connection's request line and headers must all arrive within this
    // time of its opening, however the bytes trickle in.
    std::chrono::milliseconds head_timeout{5000};
};

// The outcome and page of one accepted callback, from its query (decoded,
// the last value of a repeated key).
struct CallbackReply {
    AuthOutcome outcome;
    std::string page;
};
CallbackReply handle_callback(const std::map<std::string, std::string>& params);

// The three pages: success, failure (the message escaped), request error.
std::string success_page();
std::string failure_page(const std::string& message);
std::string request_error_page();

// & < > " ' as character references.
std::string html_escape(const std::string& text);

class AuthServer {
public:
    // Binds the first candidate port that is free and starts serving. Also
    // refuses a port where something listens on [::1]: the browser is sent
    // to "localhost", which it may try over IPv6 first.
    static std::variant<std::unique_ptr<AuthServer>, AuthError> start(const AuthServerOptions& options = {});

    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;
    // Stops serving and joins the server's threads (without the pause).
    ~AuthServer();

    std::uint16_t port() const;
    // "http://localhost:<port>/callback/<nonce>"
    const std::string& callback_url() const;

    // The first callback's outcome, or Timeout when `limit` passes first, or
    // AuthFailed "Server closed unexpectedly" when cancelled. From then on no
    // callback is taken.
    AuthOutcome wait_for_callback_with_timeout(std::chrono::milliseconds limit);

    // Ends a wait in progress (and any later one) at once. Any thread.
    void cancel();

    // Stops accepting, drops heads still arriving, lets answers under way go
    // out (each bounded in time), joins the server's thread, then pauses.
    // Idempotent (a later call only pauses).
    void shutdown();

    struct Impl;

private:
    explicit AuthServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::auth_server
