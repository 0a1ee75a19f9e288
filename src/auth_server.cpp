/*
 * Runs a small HTTP server on the loopback address that takes one sign-in callback from the
 * browser and hands its result to a waiting caller. AuthServer::start binds the first free port
 * from the options, builds a callback address with a random path and starts one thread that does
 * all the socket work. That thread reads request heads, lets a single request with the exact path
 * through to handle_callback, and stores the outcome under a mutex. wait_for_callback_with_timeout
 * sleeps on a condition variable until the outcome is due, the limit passes or cancel is called.
 * Stopping wakes the thread through an eventfd and joins it before the remaining sockets are
 * closed.
 */
#include "auth_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "error.hpp"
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

// Every argument goes into the HTML as it is, so text from outside must pass through html_escape
// first, as failure_page does. The script closes the window close_ms after the document has
// loaded.
std::string page(const std::string& title, const std::string& heading, const std::string& colour,
                 const std::string& paragraphs, int close_ms) {
    return std::string(kHead) + title + kStyle + "<h1 style=\"color: " + colour + "\">" + heading + "</h1>\n" +
           paragraphs + "</div>\n<script>\ndocument.addEventListener('DOMContentLoaded', function () {\n  setTimeout(function () { window.close(); }, " +
           std::to_string(close_ms) + ");\n});\n</script>\n</body>\n</html>\n";
}

// The pages that show this line pass 3000 as their close_ms; the two must change together.
const char* kClosingLine = "<p class=\"closing\">Closing in 3 seconds...</p>\n";

// Turns 32 random bytes into 64 lowercase hex digits, which need no escaping in a URL. Returns
// nothing when the random generator fails, and start then gives up rather than use a guessable
// path.
std::optional<std::string> make_nonce() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xaf becomes "af".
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
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    // Only a taken port makes the caller try the next one. Any other failure, such as a machine
    // without ::1, counts as nothing to guard, and the port can still be used over IPv4.
    if (e == EADDRINUSE) return std::nullopt;
    return -1;
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which form_decode uses as
// its test for a valid escape.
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
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The index then skips the two digits, so a
            // decoded "%" is never decoded a second time: "%2541" becomes "%41".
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
        // The pair is split at "&" and "=" before anything is decoded, so an escaped separator
        // stays inside its value: "name=a%26b" gives "a&b".
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs are skipped, so "a=1&&b" gives a with "1" and b with an empty value.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) return std::nullopt;
        out[std::move(name)] = std::move(value);
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// A head larger than any browser's callback request (cookies included) is
// refused; with the connection cap it bounds what slow clients can hold.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// With the head limit this keeps the head text held at once to 64 * 64 KiB = 4 MiB.
constexpr std::size_t kMaxConnections = 64;
// Counted from the moment the answer is ready and not renewed as bytes go out, so a client that
// reads slowly is dropped.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
// After the answer, what the client still sends is read and dropped for a
// while, so closing does not reset the connection under the answer.
constexpr auto kLinger = std::chrono::seconds(1);

// One accepted client. Its phase only moves forward, from Head to Answer to Linger. Nothing closes
// fd on destruction, so it must be closed before the entry is dropped; an fd of -1 marks an entry
// for removal from the table.
struct Connection {
    enum class Phase { Head, Answer, Linger };
    int fd = -1;
    Phase phase = Phase::Head;
    // When the current phase must be over. Bytes arriving do not extend it; only a change of phase
    // sets a new one.
    Clock::time_point deadline;
    std::string data;  // the head read so far, then the answer
    std::size_t sent = 0;
};

// Where the head ends (just past its empty line), or npos.
std::size_t head_end(const std::string& data, std::size_t from) {
    // Accepts both "\n\n" and "\n\r\n" as the end. In "GET / HTTP/1.1\r\n\r\n" the first line feed
    // is at index 15, so the result is 18, the whole length.
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

struct RequestLine {
    std::string method, target;
};

// "METHOD SP target SP HTTP/1.x"; nothing when it is not one.
std::optional<RequestLine> parse_request_line(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
    auto sp2 = line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed; a third one anywhere in the line makes it invalid.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (target.empty() || target.front() != '/' || version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    for (char c : method)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return RequestLine{std::string(method), std::string(target)};
}

// Builds the complete response. For a HEAD request the body is left out, but Content-Length still
// gives the size it would have had. Every status other than 200 is sent as "Bad Request".
std::string answer(int status, const std::string& body, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                      "\r\nContent-Type: " + kHtml + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += body;
    return out;
}

// Sets the descriptor to -1 after closing, so a repeated call does nothing and cannot close a
// number that has since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A listening socket on 127.0.0.1:port, or -1. Address reuse lets a new
// sign-in bind right after the last one (its connections linger in
// TIME_WAIT); no port sharing, and no inheriting by programs we start.
int listen_on_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed listen is treated like a failed bind: the socket is closed and start goes on to the
    // next port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Reads a list such as "8080,9090". The whole list is refused when one item is empty (a trailing
// comma too), has a character other than a digit, or lies outside 1 to 65535. More than 64 items
// are also refused.
std::optional<std::vector<std::uint16_t>> parse_port_list(std::string_view text) {
    std::vector<std::uint16_t> out;
    for (bool more = !text.empty(); more;) {
        if (out.size() == 64) return std::nullopt;
        auto comma = text.find(',');
        more = comma != std::string_view::npos;
        std::string_view item = text.substr(0, comma);
        text = more ? text.substr(comma + 1) : std::string_view{};
        // Five digits at most keep the value below 100000, so the sum cannot overflow before the
        // range check.
        if (item.empty() || item.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        out.push_back(static_cast<std::uint16_t>(value));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string AuthError::display() const {
    switch (kind) {
        case Kind::ServerStart: return "Failed to start auth server: " + text;
        case Kind::Timeout: return "Authentication timed out";
        case Kind::AuthFailed: return "Authentication failed: " + text;
        case Kind::NoAvailablePort: return "Unable to find available port";
    }
    return text;
}

// Works one character at a time on the input, so the "&" of an entity it has just written is not
// escaped again. Both quote characters are covered, which makes the result usable inside attribute
// values as well.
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

// Turns the decoded query into an outcome for the waiting caller and a page for the browser. An
// "error" parameter wins even when the sign-in data is there too. Otherwise key, tenant_id and
// tenant_name must all be present, though an empty value counts as present.
CallbackReply handle_callback(const std::map<std::string, std::string>& params) {
    // Only the number of parameters is logged, since their values include the key.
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
    // The page is made before the outcome is moved into the reply; the error text may come from
    // the query, and failure_page escapes it.
    std::string page_text = failure_page(std::get<AuthError>(outcome).display());
    return {std::move(outcome), std::move(page_text)};
}

// One thread serves every connection from a poll loop: a client that
// sends its head slowly holds a slot in the table, never a thread, and each
// head must be complete within head_timeout of its connection.
struct AuthServer::Impl {
    AuthServerOptions options;
    // Belongs to the serving thread while that runs; others may touch it only before the start or
    // after the join.
    int listen_fd = -1;
    // An eventfd in the poll set, written to by stop_serving to end a poll that may have no time
    // limit.
    int wake_fd = -1;
    int ipv6_guard = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    std::string path, callback_url;

    // Guards the members from taken to deliver_at, which the serving thread shares with the caller
    // that waits or cancels.
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;      // the nonce has been used
    bool closed = false;     // a wait has ended: nothing more is taken
    bool cancelled = false;
    std::optional<AuthOutcome> outcome;
    // Has a meaning only while outcome is set: the earliest time the waiting caller may receive
    // it.
    Clock::time_point deliver_at;

    // Also cleans up when start fails halfway. The thread must have been joined by then, as
    // destroying a joinable std::thread ends the program.
    ~Impl() {
        close_fd(listen_fd);
        close_fd(wake_fd);
        close_fd(ipv6_guard);
    }

    // The status and page for one request.
    std::pair<int, std::string> serve(const RequestLine& req) {
        // The raw target, as it was handed out, compared exactly.
        std::string_view target = req.target;
        auto q = target.find('?');
        std::string_view raw_path = target.substr(0, q);
        // The lengths are compared first because CRYPTO_memcmp reads path.size() bytes from both
        // sides. Its running time does not depend on where the bytes differ. Only GET counts, so a
        // HEAD request for the address does not use it up.
        bool exact = req.method == "GET" && raw_path.size() == path.size() &&
                     CRYPTO_memcmp(raw_path.data(), path.data(), path.size()) == 0;
        auto params = exact ? parse_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1))
                            : std::nullopt;
        {
            std::lock_guard lk(mu);
            // A wrong path, a query that is not UTF-8, a second callback and one that comes after
            // the wait has ended all get the same page. None of them sets taken, so a malformed
            // query leaves the address usable.
            if (!params || taken || closed) return {400, request_error_page()};
            // Set before the parameters are judged: a callback that reports an error uses up the
            // address just as a successful one does.
            taken = true;
        }
        auto reply = handle_callback(*params);
        {
            std::lock_guard lk(mu);
            // The wait may have ended while the lock was released for handle_callback; the outcome
            // is then dropped.
            if (!closed) outcome = std::move(reply.outcome);
            deliver_at = Clock::now() + options.delivery_delay;
        }
        // Wakes the waiting caller so that it shortens its sleep to deliver_at. The delay gives
        // the page time to go out before the caller can act on the outcome.
        cv.notify_all();
        return {200, std::move(reply.page)};
    }

    // Replaces the head in c.data with the response and moves to the Answer phase. A head that
    // does not parse, an emptied one included, keeps the defaults: status 400 and the
    // request-error page.
    void start_answer(Connection& c, Clock::time_point now) {
        bool head_only = false;
        int status = 400;
        std::string body = request_error_page();
        if (auto req = parse_request_line(c.data)) {
            head_only = req->method == "HEAD";
            std::tie(status, body) = serve(*req);
        }
        c.data = answer(status, body, head_only);
        c.sent = 0;
        c.phase = Connection::Phase::Answer;
        c.deadline = now + kAnswerTimeout;
    }

    // Moves a connection on as far as its socket allows; false once it is
    // done with and closed.
    bool step(Connection& c, Clock::time_point now) {
        char buf[4096];
        if (c.phase == Connection::Phase::Head) {
            for (;;) {
                ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                // The client closed before its head was complete, so there is nothing to answer.
                if (n == 0) return false;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                    return false;
                }
                // The empty line may have begun in the last read.
                const std::size_t searched = c.data.size() >= 3 ? c.data.size() - 3 : 0;
                // Takes no more than fits under the limit. The size is always below the limit
                // here, because reaching it ends the loop, so the subtraction cannot wrap around.
                c.data.append(buf, std::min(static_cast<std::size_t>(n), kMaxHeadBytes - c.data.size()));
                if (auto end = head_end(c.data, searched); end != std::string::npos) {
                    c.data.resize(end);
                    start_answer(c, now);
                    break;
                }
                if (c.data.size() >= kMaxHeadBytes) {
                    c.data.clear();  // too long: the request-error page
                    start_answer(c, now);
                    break;
                }
            }
        }
        // Entered straight after the head is complete, without another poll, so a short answer
        // often goes out in the same call.
        if (c.phase == Connection::Phase::Answer) {
            while (c.sent < c.data.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE, which by default would end the whole program.
                ssize_t n = ::send(c.fd, c.data.data() + c.sent, c.data.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                    return false;
                }
                c.sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c.fd, SHUT_WR);
            c.data.clear();
            c.phase = Connection::Phase::Linger;
            c.deadline = now + kLinger;
        }
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            // Stays open only while the client may still send something. An end of stream or an
            // error finishes the connection; otherwise its deadline does.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Out of descriptors: the listener is left alone until then rather
    // than polled in a busy loop.
    Clock::time_point accept_resume{};

    // Takes every waiting connection until accept4 has none left. It changes conns, so it must run
    // after the poll results have been matched to their entries.
    void accept_all(std::vector<Connection>& conns, Clock::time_point now) {
        for (;;) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_resume = now + std::chrono::milliseconds(100);
                return;
            }
            if (conns.size() >= kMaxConnections) {
                // Full: the oldest unfinished head makes room; a browser's
                // request arrives whole and is never the oldest for long.
                auto oldest = std::find_if(conns.begin(), conns.end(),
                                           [](const Connection& c) { return c.phase == Connection::Phase::Head; });
                // Every slot is busy with an answer or its linger, so the newcomer is closed
                // instead.
                if (oldest == conns.end()) {
                    ::close(fd);
                    continue;
                }
                close_fd(oldest->fd);
                // Entries are added at the end, so the first one in the Head phase is the oldest.
                conns.erase(oldest);
            }
            Connection c;
            c.fd = fd;
            // One limit for the whole head, fixed at accept: sending a byte now and then does not
            // prolong it.
            c.deadline = now + options.head_timeout;
            conns.push_back(std::move(c));
        }
    }

    // Each round drops what has expired, polls, then moves on the connections that have events. It
    // returns once the listener is closed and no connection is left, or when poll fails.
    void run() {
        std::vector<Connection> conns;
        std::vector<pollfd> fds;
        auto close_all = [&] {
            for (auto& c : conns) close_fd(c.fd);
            conns.clear();
            close_fd(listen_fd);
        };
        for (;;) {
            const auto now = Clock::now();
            if (stopping.load() && listen_fd >= 0) {
                // No new connections, no more heads; answers under way go out.
                close_fd(listen_fd);
                std::erase_if(conns, [&](Connection& c) {
                    if (c.phase == Connection::Phase::Answer) return false;
                    close_fd(c.fd);
                    return true;
                });
            }
            // Applies to every phase. For Linger, running out of time is an ordinary end.
            std::erase_if(conns, [&](Connection& c) {
                if (c.deadline > now) return false;
                close_fd(c.fd);
                return true;
            });
            if (listen_fd < 0 && conns.empty()) return;

            fds.clear();
            // The order matters below: the wake descriptor is at 0, the listener at 1 when it is
            // polled, and the connections follow in the order of conns.
            fds.push_back({wake_fd, POLLIN, 0});
            auto next = Clock::time_point::max();
            const bool accepting = listen_fd >= 0 && now >= accept_resume;
            if (accepting) fds.push_back({listen_fd, POLLIN, 0});
            if (listen_fd >= 0 && !accepting) next = accept_resume;
            for (const auto& c : conns) {
                fds.push_back({c.fd, static_cast<short>(c.phase == Connection::Phase::Answer ? POLLOUT : POLLIN), 0});
                next = std::min(next, c.deadline);
            }
            int wait_ms = -1;
            if (next != Clock::time_point::max()) {
                const auto left =
                    std::clamp<Clock::duration>(next - now, Clock::duration::zero(), std::chrono::minutes(1));
                // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin
                // until the deadline. The one-minute cap keeps the number within an int, and a
                // longer wait simply takes another round.
                wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
                close_all();
                return;
            }

            const auto then = Clock::now();
            if (fds[0].revents) {
                std::uint64_t n;
                // Reading resets the eventfd's counter to zero; the next read fails because the
                // descriptor does not block, which ends the loop.
                while (::read(wake_fd, &n, sizeof n) > 0) {
                }
            }
            const std::size_t first_conn = accepting ? 2 : 1;
            // Connections in the poll set, before any is added or dropped.
            for (std::size_t i = 0, count = fds.size() - first_conn; i < count; ++i) {
                auto& c = conns[i];
                // Hang-ups and socket errors show up in revents as well, and step finds them on
                // its next read or write. The entry is only marked here, as erasing it now would
                // shift the indexes of those after it.
                if (fds[first_conn + i].revents && !step(c, then)) close_fd(c.fd);
            }
            std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
            if (accepting && fds[1].revents) accept_all(conns, then);
        }
    }

    // Ends the thread and releases the port. Can be called again, since a joined thread and closed
    // descriptors are skipped, but two calls must not overlap. Answers already under way may hold
    // the join for up to about six seconds: five to send and one to linger.
    void stop_serving() {
        if (thread.joinable()) {
            // Set before the wake-up is written, so the thread sees it once poll returns.
            stopping = true;
            std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
            thread.join();
        }
        close_fd(listen_fd);
        close_fd(ipv6_guard);
    }
};

AuthServer::AuthServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthServer::~AuthServer() {
    if (impl_) impl_->stop_serving();
}

// Returns a running server or the reason there is none. On each early return the destructor of
// Impl closes whatever was opened so far.
std::variant<std::unique_ptr<AuthServer>, AuthError> AuthServer::start(const AuthServerOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;

    auto nonce = make_nonce();
    if (!nonce) return AuthError::server_start("no random bytes for the callback address");
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return AuthError::server_start(errno_text(errno));

    for (std::uint16_t port : options.ports) {
        auto guard = reserve_ipv6_loopback(port);
        if (!guard) continue;
        int fd = listen_on_loopback(port);
        if (fd >= 0) {
            impl->port = port;
            impl->listen_fd = fd;
            impl->ipv6_guard = *guard;
            break;
        }
        if (*guard >= 0) ::close(*guard);
    }
    // Also the result when the list of ports is empty.
    if (impl->listen_fd < 0) return AuthError::no_available_port();

    impl->path = "/callback/" + *nonce;
    impl->callback_url = "http://localhost:" + std::to_string(impl->port) + impl->path;
    std::string address = "127.0.0.1:" + std::to_string(impl->port);
    logging::app_log(logging::Level::Info, kTarget, "Starting auth server", {{"address", address}});
    // The thread keeps a plain pointer, which stays valid when the unique_ptr is moved into the
    // AuthServer. Options, port and path are complete before the thread starts and do not change
    // after, so they are read without the lock.
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return AuthError::server_start(e.what());
    }
    logging::app_log(logging::Level::Info, kTarget, "Auth server started successfully", {{"address", address}});
    return std::unique_ptr<AuthServer>(new AuthServer(std::move(impl)));
}

std::uint16_t AuthServer::port() const { return impl_->port; }

const std::string& AuthServer::callback_url() const { return impl_->callback_url; }

// Blocks until the outcome is due, the limit passes or cancel is called. Whichever comes first
// sets closed, so later callbacks are refused and a second wait fails at once.
AuthOutcome AuthServer::wait_for_callback_with_timeout(std::chrono::milliseconds limit) {
    auto& s = *impl_;
    using clock = Clock;
    // A negative limit becomes zero, and the upper bound of 366 days keeps the deadline from
    // overflowing the clock.
    limit = std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 366)));
    const auto deadline = clock::now() + limit;
    std::unique_lock lk(s.mu);
    for (;;) {
        if (s.cancelled || (s.closed && !s.outcome)) {
            s.closed = true;
            return AuthError::failed("Server closed unexpectedly");
        }
        auto now = clock::now();
        // Checked before the deadline, so an outcome that is already due is returned even with a
        // limit of zero.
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
        // Wakes at the delivery time once an outcome is there, otherwise at the deadline. A
        // wake-up without cause only goes round the loop again.
        s.cv.wait_until(lk, s.outcome ? std::min(s.deliver_at, deadline) : deadline);
    }
}

// Ends a wait in progress and makes later ones fail, even when an outcome is ready. The serving
// thread keeps running until shutdown or destruction.
void AuthServer::cancel() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->cancelled = true;
    }
    impl_->cv.notify_all();
}

// Unlike the destructor, it then sleeps for shutdown_pause on the calling thread, on a repeated
// call as well.
void AuthServer::shutdown() {
    impl_->stop_serving();
    std::this_thread::sleep_for(impl_->options.shutdown_pause);
}

}  // namespace korvel::auth_server
