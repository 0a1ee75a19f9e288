#include "auth_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging.hpp"
#include "util/utf8.hpp"

namespace korvel::auth_server {

namespace {

constexpr const char* kTarget = "korvel_desktop::auth_server";
constexpr const char* kHtml = "text/html; charset=utf-8";

const char* kHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>)";

const char* kStyle = R"(</title>
<style>
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; text-align: center; padding: 20px; background: #f5f5f5; }
.card { background: white; padding: 20px; border-radius: 8px; max-width: 300px; margin: 0 auto; box-shadow: 0 2px 10px rgba(0,0,0,0.1); }
h1 { margin: 0; }
p { margin: 10px 0 0; }
.closing { font-size: 14px; color: #666; }
</style>
</head>
<body>
<div class="card">
)";

std::string page(const std::string& title, const std::string& heading, const std::string& colour,
                 const std::string& paragraphs, int close_ms) {
    return std::string(kHead) + title + kStyle + "<h1 style=\"color: " + colour + "\">" + heading + "</h1>\n" +
           paragraphs + "</div>\n<script>\ndocument.addEventListener('DOMContentLoaded', function () {\n  setTimeout(function () { window.close(); }, " +
           std::to_string(close_ms) + ");\n});\n</script>\n</body>\n</html>\n";
}

const char* kClosingLine = "<p class=\"closing\">Closing in 3 seconds...</p>\n";

std::optional<std::string> make_nonce() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Holds [::1]:port bound (not listening, no address reuse) so nothing else
// can listen there while the browser is sent to "localhost:port": a browser
// that tries IPv6 first is refused and falls back to 127.0.0.1. -1 when the
// machine has no IPv6 loopback; nullopt when the port is taken there.
std::optional<int> reserve_ipv6_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return std::nullopt;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte, and a "%"
// without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The query as a map (the last value of a repeated key); nothing when a
// name or value is not UTF-8 text.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) return std::nullopt;
        out[std::move(name)] = std::move(value);
    }
    return out;
}

// The bound socket is closed by stop() once listening; this covers a
// server that never got to listen.
class CallbackHttpServer : public httplib::Server {
public:
    void close_unlistened_socket() {
        auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }
};

}  // namespace

std::string AuthError::display() const {
    switch (kind) {
        case Kind::ServerStart: return "Failed to start auth server: " + text;
        case Kind::Timeout: return "Authentication timed out";
        case Kind::AuthFailed: return "Authentication failed: " + text;
        case Kind::NoAvailablePort: return "Unable to find available port";
    }
    return text;
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string success_page() {
    return page("Authentication Successful", "✓ Success", "#22c55e", "<p>Authentication successful! Closing...</p>\n",
                1000);
}

std::string failure_page(const std::string& message) {
    return page("Authentication Failed", "✗ Failed", "#ef4444", "<p>" + html_escape(message) + "</p>\n" + kClosingLine,
                3000);
}

std::string request_error_page() {
    return page("Authentication Error", "✗ Request Error", "#ef4444",
                std::string("<p>Authentication request error</p>\n") + kClosingLine, 3000);
}

CallbackReply handle_callback(const std::map<std::string, std::string>& params) {
    logging::app_log(logging::Level::Info, kTarget, "Received auth callback",
                     {{"params_count", std::to_string(params.size())}});
    auto get = [&](const char* k) -> const std::string* {
        auto it = params.find(k);
        return it == params.end() ? nullptr : &it->second;
    };
    AuthOutcome outcome = AuthError::failed("Missing required parameters");
    if (const auto* e = get("error")) {
        outcome = AuthError::failed(*e);
    } else if (get("key") && get("tenant_id") && get("tenant_name")) {
        return {AuthCallbackData{*get("key"), *get("tenant_id"), *get("tenant_name")}, success_page()};
    }
    std::string page_text = failure_page(std::get<AuthError>(outcome).display());
    return {std::move(outcome), std::move(page_text)};
}

struct AuthServer::Impl {
    AuthServerOptions options;
    CallbackHttpServer http;
    std::thread thread;
    std::atomic<bool> listen_done{false};
    int ipv6_guard = -1;
    std::uint16_t port = 0;
    std::string path, callback_url;

    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;      // the nonce has been used
    bool closed = false;     // a wait has ended: nothing more is taken
    bool cancelled = false;
    std::optional<AuthOutcome> outcome;
    std::chrono::steady_clock::time_point deliver_at;

    void serve(const httplib::Request& req, httplib::Response& res) {
        // The raw target, not the library's decoded path: the address is
        // compared exactly as it was handed out.
        std::string_view target = req.target;
        auto q = target.find('?');
        std::string_view raw_path = target.substr(0, q);
        bool exact = req.method == "GET" && raw_path.size() == path.size() &&
                     CRYPTO_memcmp(raw_path.data(), path.data(), path.size()) == 0;
        auto params = exact ? parse_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1))
                            : std::nullopt;
        {
            std::lock_guard lk(mu);
            if (!params || taken || closed) {
                res.status = 400;
                res.set_content(request_error_page(), kHtml);
                return;
            }
            taken = true;
        }
        auto reply = handle_callback(*params);
        {
            std::lock_guard lk(mu);
            if (!closed) outcome = std::move(reply.outcome);
            deliver_at = std::chrono::steady_clock::now() + options.delivery_delay;
        }
        cv.notify_all();
        res.status = 200;
        res.set_content(reply.page, kHtml);
    }

    void stop_serving() {
        if (thread.joinable()) {
            // stop() is a no-op until the listen loop has started.
            while (!http.is_running() && !listen_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            http.stop();
            thread.join();
        }
        http.close_unlistened_socket();
        if (ipv6_guard >= 0) {
            ::close(ipv6_guard);
            ipv6_guard = -1;
        }
    }
};

AuthServer::AuthServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthServer::~AuthServer() {
    if (impl_) impl_->stop_serving();
}

std::variant<std::unique_ptr<AuthServer>, AuthError> AuthServer::start(const AuthServerOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    auto& http = impl->http;
    http.set_socket_options([](socket_t sock) {
        // Address reuse lets a new sign-in bind right after the last one
        // (its connections linger in TIME_WAIT); no port sharing, and no
        // inheriting by programs we start.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    http.new_task_queue = [] { return new httplib::ThreadPool(4); };
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(5);
    http.set_write_timeout(5);
    http.set_payload_max_length(64 * 1024);
    Impl* raw = impl.get();
    http.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
        raw->serve(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Requests the library refuses itself (malformed, too long).
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content(request_error_page(), kHtml);
    });

    auto nonce = make_nonce();
    if (!nonce) return AuthError::server_start("no random bytes for the callback address");

    bool bound = false;
    for (std::uint16_t port : options.ports) {
        auto guard = reserve_ipv6_loopback(port);
        if (!guard) continue;
        if (http.bind_to_port("127.0.0.1", port)) {
            impl->port = port;
            impl->ipv6_guard = *guard;
            bound = true;
            break;
        }
        if (*guard >= 0) ::close(*guard);
    }
    if (!bound) return AuthError::no_available_port();

    impl->path = "/callback/" + *nonce;
    impl->callback_url = "http://localhost:" + std::to_string(impl->port) + impl->path;
    std::string address = "127.0.0.1:" + std::to_string(impl->port);
    logging::app_log(logging::Level::Info, kTarget, "Starting auth server", {{"address", address}});
    try {
        impl->thread = std::thread([raw] {
            raw->http.listen_after_bind();
            raw->listen_done = true;
        });
    } catch (const std::system_error& e) {
        impl->stop_serving();
        return AuthError::server_start(e.what());
    }
    logging::app_log(logging::Level::Info, kTarget, "Auth server started successfully", {{"address", address}});
    return std::unique_ptr<AuthServer>(new AuthServer(std::move(impl)));
}

std::uint16_t AuthServer::port() const { return impl_->port; }

const std::string& AuthServer::callback_url() const { return impl_->callback_url; }

AuthOutcome AuthServer::wait_for_callback_with_timeout(std::chrono::milliseconds limit) {
    auto& s = *impl_;
    using clock = std::chrono::steady_clock;
    limit = std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 366)));
    const auto deadline = clock::now() + limit;
    std::unique_lock lk(s.mu);
    for (;;) {
        if (s.cancelled || (s.closed && !s.outcome)) {
            s.closed = true;
            return AuthError::failed("Server closed unexpectedly");
        }
        auto now = clock::now();
        if (s.outcome && now >= s.deliver_at) {
            s.closed = true;
            AuthOutcome o = std::move(*s.outcome);
            s.outcome.reset();
            return o;
        }
        if (now >= deadline) {
            s.closed = true;
            s.outcome.reset();
            return AuthError::timeout();
        }
        s.cv.wait_until(lk, s.outcome ? std::min(s.deliver_at, deadline) : deadline);
    }
}

void AuthServer::cancel() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->cancelled = true;
    }
    impl_->cv.notify_all();
}

void AuthServer::shutdown() {
    impl_->stop_serving();
    std::this_thread::sleep_for(impl_->options.shutdown_pause);
}

}  // namespace korvel::auth_server
