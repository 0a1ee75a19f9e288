// The sign-in callback server on its own: which port it takes, what it
// answers, and which requests it lets through to the waiting sign-in.

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "auth_server.hpp"
#include "auth_test_support.hpp"
#include "net/http_client.hpp"

using namespace korvel;
using namespace korvel::auth_server;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Options not set here keep their defaults; a test that needs another limit changes the returned
// object before starting the server, as the head deadline test does.
AuthServerOptions options_on(std::vector<std::uint16_t> ports) {
    AuthServerOptions o;
    o.ports = std::move(ports);
    o.delivery_delay = 20ms;
    o.shutdown_pause = 0ms;
    return o;
}

// Returns null after recording a failure, because ASSERT macros cannot be used in a function that
// returns a value. Callers therefore check the pointer before using it.
std::unique_ptr<AuthServer> start_on(std::vector<std::uint16_t> ports) {
    auto started = AuthServer::start(options_on(std::move(ports)));
    if (auto* e = std::get_if<AuthError>(&started)) {
        ADD_FAILURE() << "start failed: " << e->display();
        return nullptr;
    }
    return std::move(std::get<0>(started));
}

// The path (with nonce) of a server's callback address.
std::string callback_path(const AuthServer& s) {
    const std::string prefix = "http://localhost:" + std::to_string(s.port());
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // path is whatever follows the port.
    EXPECT_EQ(s.callback_url().rfind(prefix, 0), 0u) << s.callback_url();
    return s.callback_url().substr(prefix.size());
}

// Connects by the name "localhost", as the callback address does, while RawClient goes straight to
// 127.0.0.1. An empty result means no HTTP answer came; an error status still gives a page.
std::optional<Page> browse(const AuthServer& s, const std::string& target, const std::string& method = "GET") {
    return fetch("localhost", s.port(), target, method);
}

// Starts with its question mark, so tests append it directly to a path.
const std::string kAllThree = "?key=sk-test-1&tenant_id=t-1&tenant_name=Acme";

// The waiting sign-in gets the callback with this key.
void expect_delivered(AuthServer& s, const std::string& key) {
    // The callback may already have arrived, as the tests call this after fetching the page. A
    // failed ASSERT here leaves this helper, not the calling test.
    auto outcome = s.wait_for_callback_with_timeout(20s);
    ASSERT_TRUE(std::holds_alternative<AuthCallbackData>(outcome));
    EXPECT_EQ(std::get<AuthCallbackData>(outcome).key, key);
}

// A raw client connection to 127.0.0.1:port; receives give up after 20 s.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect closes the socket and leaves fd_ at -1, so ok() is false and the
        // destructor does not close it a second time.
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // This limit is set after connecting and so does not bound the connect itself. When it
        // runs out, recv fails and read_to_close returns nothing, which lets a test fail instead
        // of hanging.
        timeval tv{20, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        // The kernel may take just part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a write to a closed connection into a false result; without it SIGPIPE would end
        // the test program.
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes; nothing when it has not closed
    // within the receive limit.
    std::optional<std::string> read_to_close() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A reset counts as a close: TCP may send one when the server closes with unread
            // input, as can happen with an oversized head. What was received before it is still
            // returned.
            if (n == 0 || errno == ECONNRESET) return out;
            if (errno == EINTR) continue;
            return std::nullopt;
        }
    }

private:
    int fd_ = -1;
};

// Clients that send a head one byte at a time, every `pace`, and never end
// it, the way a slow-loris attack holds a server.
class Tricklers {
public:
    // Each client connects and sends its first byte before the constructor returns, so the slow
    // connections are in place before the test goes on. The thread then supplies the rest of the
    // head.
    Tricklers(std::uint16_t port, std::size_t n, std::chrono::milliseconds pace) {
        for (std::size_t i = 0; i < n; ++i) {
            clients_.push_back(std::make_unique<RawClient>(port));
            EXPECT_TRUE(clients_.back()->ok());
            clients_.back()->send("G");
        }
        thread_ = std::thread([this, pace] {
            // Continues the "G" already sent. The index wraps round, and the line end at the tail
            // is followed by "ET " again, so the empty line that would finish the head does not
            // occur.
            const std::string head = "ET /callback/" + std::string(4000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n";
            std::unique_lock lk(mu_);
            // wait_for returns false when the pace runs out, which sends one more byte to each
            // client, and true once stop_ is set, which ends the loop. Send results are ignored,
            // so a client cut off by the server does not stop the others.
            for (std::size_t at = 0; !cv_.wait_for(lk, pace, [&] { return stop_; }); ++at)
                for (auto& c : clients_)
                    c->send(std::string(1, head[at % head.size()]));
        });
    }
    // stop_ changes under the mutex so the thread cannot miss it between testing and waiting. The
    // join comes before the members are destroyed, since the thread uses the clients until it
    // ends.
    ~Tricklers() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A test may read from this client while the thread sends on it; a socket's two directions can
    // be used at once, and fd_ no longer changes after construction.
    RawClient& client(std::size_t i) { return *clients_[i]; }

private:
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

TEST(AuthServer, TakesTheFirstFreeCandidateAndNamesItInTheCallbackAddress) {
    // Pins the default candidates and their order; the rest of the test uses ports of its own, so
    // it does not depend on these being free.
    EXPECT_EQ(AuthServerOptions{}.ports, (std::vector<std::uint16_t>{8765, 8766, 8767, 8768, 8769, 8770}));

    auto ports = free_ports(3);
    // With the first port busy, the servers should get ports[1] and ports[2]. The holder and both
    // servers stay alive to the end, so the last start finds all three taken.
    PortHolder busy(ports[0]);
    ASSERT_TRUE(busy.ok());
    auto first = start_on(ports);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port(), ports[1]);
    EXPECT_TRUE(std::regex_match(first->callback_url(),
                                 std::regex("http://localhost:" + std::to_string(ports[1]) + "/callback/[0-9a-f]{64}")))
        << first->callback_url();

    // A sign-in started while another waits takes the next one, with a
    // nonce of its own.
    auto second = start_on(ports);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->port(), ports[2]);
    EXPECT_NE(callback_path(*first), callback_path(*second));

    auto none = AuthServer::start(options_on(ports));
    ASSERT_TRUE(std::holds_alternative<AuthError>(none));
    EXPECT_EQ(std::get<AuthError>(none).kind, AuthError::Kind::NoAvailablePort);
    EXPECT_EQ(std::get<AuthError>(none).display(), "Unable to find available port");
}

TEST(AuthServer, SkipsAPortWhereSomethingListensOnIpv6Loopback) {
    auto ports = free_ports(2);
    PortHolder v6(ports[0], /*ipv6=*/true);
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    auto s = start_on(ports);
    ASSERT_TRUE(s);
    // A browser resolving "localhost" to ::1 first would have reached the
    // other listener.
    EXPECT_EQ(s->port(), ports[1]);
}

TEST(AuthServer, CallbackQueriesGiveTheirOutcomeAndPage) {
    struct Case {
        std::string query;
        std::optional<AuthCallbackData> data;
        std::string failure;  // the AuthFailed text when no data
        std::string shown;    // what the page must contain
    };
    // The rows fix these rules: a parameter that is present but empty still counts, the last of a
    // repeated parameter wins, plus signs and percent codes are decoded, an error outranks a
    // complete set of parameters, and error text is escaped on the page but kept raw in the
    // outcome.
    const std::vector<Case> cases = {
        {kAllThree, AuthCallbackData{"sk-test-1", "t-1", "Acme"}, "", "Authentication successful! Closing..."},
        {"?key=&tenant_id=t&tenant_name=", AuthCallbackData{"", "t", ""}, "", "Authentication successful! Closing..."},
        {"?tenant_name=Acme+Corp%21&key=k%2Bx&tenant_id=a&tenant_id=b", AuthCallbackData{"k+x", "b", "Acme Corp!"}, "",
         "Authentication successful!"},
        {"?error=access_denied&key=k&tenant_id=t&tenant_name=n", std::nullopt, "access_denied",
         "<p>Authentication failed: access_denied</p>"},
        {"?key=k&tenant_id=t", std::nullopt, "Missing required parameters",
         "Authentication failed: Missing required parameters"},
        {"", std::nullopt, "Missing required parameters", "Authentication failed: Missing required parameters"},
        {"?error=%3Cscript%3Ealert(%22x%22)%26%27%3C%2Fscript%3E", std::nullopt, "<script>alert(\"x\")&'</script>",
         "Authentication failed: &lt;script&gt;alert(&quot;x&quot;)&amp;&#x27;&lt;/script&gt;"},
    };
    // One port serves every round, so each start also depends on the previous server having let go
    // of it.
    auto ports = free_ports(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto s = start_on(ports);
        ASSERT_TRUE(s);
        auto page = browse(*s, callback_path(*s) + c.query);
        ASSERT_TRUE(page);
        // A failed sign-in that reaches the right address is still answered with 200; the page and
        // the outcome tell it from a success. Status 400 is for refused requests.
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
        EXPECT_NE(page->body.find(c.shown), std::string::npos) << page->body;
        EXPECT_EQ(page->body.find("<script>alert"), std::string::npos) << "callback text must not become markup";
        if (c.data) {
            EXPECT_NE(page->body.find("<title>Authentication Successful</title>"), std::string::npos);
            // Searching for an empty key would match at position 0 and fail the check, so a
            // control byte that the page should not contain is searched for instead.
            EXPECT_EQ(page->body.find(c.data->key.empty() ? "\x01" : c.data->key), std::string::npos)
                << "the key is not shown";
        } else {
            EXPECT_NE(page->body.find("Closing in 3 seconds..."), std::string::npos);
        }

        // The wait begins after the page was served, so the server has to hold the outcome until
        // someone collects it.
        auto outcome = s->wait_for_callback_with_timeout(20s);
        if (c.data) {
            ASSERT_TRUE(std::holds_alternative<AuthCallbackData>(outcome));
            const auto& d = std::get<AuthCallbackData>(outcome);
            EXPECT_EQ(d.key, c.data->key);
            EXPECT_EQ(d.tenant_id, c.data->tenant_id);
            EXPECT_EQ(d.tenant_name, c.data->tenant_name);
        } else {
            ASSERT_TRUE(std::holds_alternative<AuthError>(outcome));
            EXPECT_EQ(std::get<AuthError>(outcome).kind, AuthError::Kind::AuthFailed);
            EXPECT_EQ(std::get<AuthError>(outcome).text, c.failure);
        }
        s->shutdown();
    }
}

TEST(AuthServer, RefusesEveryRequestButOneGetToItsOwnAddress) {
    auto ports = free_ports(1);
    auto s = start_on(ports);
    ASSERT_TRUE(s);
    const std::string path = callback_path(*s);
    std::string other_nonce = path;
    // Changes the last digit to a different one whatever it was, so this address is wrong by a
    // single character.
    other_nonce.back() = other_nonce.back() == '0' ? '1' : '0';
    std::string upper = path;
    // Upper-cases the route as well as the nonce, so the path differs even if the nonce happens to
    // hold no letters.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Forged {
        std::string method, target;
    };
    // Most targets carry a complete query, so it is the path or method that gets them refused.
    // "/callback/" has ten characters, which makes path.substr(10) the bare nonce.
    const std::vector<Forged> forged = {
        {"GET", "/callback" + kAllThree},             // the bare route
        {"GET", "/callback/" + kAllThree},            // no nonce
        {"GET", other_nonce + kAllThree},             // a guessed nonce
        {"GET", upper + kAllThree},                   // case matters
        {"GET", path + "/extra" + kAllThree},         // below the address
        {"GET", "/callbackx/" + path.substr(10) + kAllThree},
        {"POST", path + kAllThree},                   // only GET
        {"HEAD", path + kAllThree},
        {"GET", "/favicon.ico"},                      // the browser's icon request
    };
    for (const auto& f : forged) {
        SCOPED_TRACE(f.method + " " + f.target);
        auto page = browse(*s, f.target, f.method);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        // An answer to HEAD has no body, so there is just the status to check.
        if (f.method != "HEAD") {
            EXPECT_NE(page->body.find("Authentication request error"), std::string::npos);
            EXPECT_NE(page->body.find("<title>Authentication Error</title>"), std::string::npos);
        }
    }
    // None of them was delivered, and the real callback still is.
    auto real = browse(*s, path + "?key=real&tenant_id=t&tenant_name=n");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status, 200);
    // The forged requests carried another key, so receiving "real" shows that none of them took
    // the place of the true callback.
    expect_delivered(*s, "real");
}

TEST(AuthServer, MalformedAndOversizedHeadsGetTheRequestErrorPage) {
    auto s = start_on(free_ports(1));
    ASSERT_TRUE(s);
    const std::string path = callback_path(*s);
    // Most of these carry the right address and all three parameters, so a lenient parser would
    // deliver them. The last is well formed but has a cookie of 71,680 bytes.
    const std::vector<std::string> heads = {
        "NOT-HTTP\r\n\r\n",
        "GET " + path + kAllThree + "\r\n\r\n",              // no version
        "GET " + path + kAllThree + " HTTP/2\r\n\r\n",
        "GET  " + path + kAllThree + " HTTP/1.1\r\n\r\n",    // two spaces
        "get " + path + kAllThree + " HTTP/1.1\r\n\r\n",
        "GET " + path + kAllThree + " HTTP/1.1\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head.substr(0, 60));
        RawClient c(s->port());
        ASSERT_TRUE(c.ok());
        // The result is not checked because the server may answer and close before it has taken
        // the whole oversized head; what counts is the reply read next.
        c.send(head);
        auto got = c.read_to_close();
        ASSERT_TRUE(got) << "the server did not answer and close";
        EXPECT_EQ(got->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *got;
        EXPECT_NE(got->find("Authentication request error"), std::string::npos);
    }
    // A head with bare line feeds, split over several sends, is a request.
    RawClient c(s->port());
    ASSERT_TRUE(c.ok());
    const std::string head = "GET " + path + "?key=lf&tenant_id=t&tenant_name=n HTTP/1.0\nHost: localhost\n\n";
    // One send per character makes the server join partial reads, and the line ends may arrive
    // apart. The delivery below also shows that the malformed heads did not use up the address.
    for (char ch : head) c.send(std::string(1, ch));
    auto got = c.read_to_close();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    expect_delivered(*s, "lf");
}

TEST(AuthServer, SlowClientsDoNotHoldUpTheRealCallback) {
    auto s = start_on(free_ports(1));
    ASSERT_TRUE(s);
    // Four slow clients first (as many as a pool of four threads), each
    // sending a byte a second, then the browser's callback.
    Tricklers slow(s->port(), 4, 1s);
    // fetch limits its connect and read times, so a server stuck behind the slow clients shows up
    // as a missing page and not as a hang.
    auto page = browse(*s, callback_path(*s) + kAllThree);
    ASSERT_TRUE(page) << "the callback got no answer";
    EXPECT_EQ(page->status, 200);
    expect_delivered(*s, "sk-test-1");
}

TEST(AuthServer, AHeadMustArriveWithinItsDeadlineHoweverItTrickles) {
    auto o = options_on(free_ports(1));
    // At one byte every 20 ms, about 15 bytes arrive within 300 ms. A timer restarted by each read
    // would not expire, so the limit has to cover the head as a whole.
    o.head_timeout = 300ms;
    auto started = AuthServer::start(o);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AuthServer>>(started));
    // A reference into the variant, which keeps ownership. Being declared before the clients, the
    // server is destroyed after them.
    auto& s = std::get<std::unique_ptr<AuthServer>>(started);
    // Each byte comes well within any per-read limit; the head as a whole
    // does not, and the server closes the connection.
    Tricklers slow(s->port(), 1, 20ms);
    // Sends nothing at all, so the deadline cannot depend on a first byte having arrived.
    RawClient idle(s->port());
    ASSERT_TRUE(idle.ok());
    EXPECT_TRUE(slow.client(0).read_to_close()) << "a trickling head was never cut off";
    EXPECT_TRUE(idle.read_to_close()) << "a silent connection was never closed";
    // Any answer will do here, even the 400 this path gets; an empty result would mean the server
    // had stopped.
    EXPECT_TRUE(browse(*s, "/favicon.ico")) << "the server serves on";
}

TEST(AuthServer, ManyIdleConnectionsDoNotShutTheCallbackOut) {
    auto s = start_on(free_ports(1));
    ASSERT_TRUE(s);
    // More than the server keeps: the oldest unfinished heads make room.
    std::vector<std::unique_ptr<RawClient>> idle;
    // The vector keeps all 100 connections open while the callback is made, and each has sent the
    // start of a head that it does not finish.
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawClient>(s->port()));
        ASSERT_TRUE(idle.back()->ok());
        idle.back()->send("GET /");
    }
    auto page = browse(*s, callback_path(*s) + kAllThree);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    expect_delivered(*s, "sk-test-1");
}

TEST(AuthServer, ForgedRequestsAloneLeaveTheWaitToTimeOut) {
    auto s = start_on(free_ports(1));
    ASSERT_TRUE(s);
    auto page = browse(*s, "/callback" + kAllThree);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 400);
    // The refused request had every parameter and lacked just the nonce. The outcome must be
    // Timeout, not AuthFailed, which shows that it did not reach the wait.
    auto outcome = s->wait_for_callback_with_timeout(50ms);
    ASSERT_TRUE(std::holds_alternative<AuthError>(outcome));
    EXPECT_EQ(std::get<AuthError>(outcome).kind, AuthError::Kind::Timeout);
    EXPECT_EQ(std::get<AuthError>(outcome).display(), "Authentication timed out");
}

TEST(AuthServer, OnlyTheFirstCallbackIsTakenAndNoneAfterTheWait) {
    // Each block destroys its server at its end, freeing this port for the next one.
    auto ports = free_ports(1);
    {
        auto s = start_on(ports);
        ASSERT_TRUE(s);
        // Both requests are made before anyone waits, so the address is spent on the first
        // callback, not when its outcome is collected.
        auto first = browse(*s, callback_path(*s) + "?key=first&tenant_id=t&tenant_name=n");
        auto second = browse(*s, callback_path(*s) + "?key=second&tenant_id=t&tenant_name=n");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(second->status, 400) << "the address is spent once used";
        auto outcome = s->wait_for_callback_with_timeout(20s);
        ASSERT_TRUE(std::holds_alternative<AuthCallbackData>(outcome));
        EXPECT_EQ(std::get<AuthCallbackData>(outcome).key, "first");
    }
    {
        // A callback arriving after the wait has ended (here by its limit)
        // finds nobody to take it.
        auto s = start_on(ports);
        ASSERT_TRUE(s);
        auto timed_out = s->wait_for_callback_with_timeout(10ms);
        ASSERT_TRUE(std::holds_alternative<AuthError>(timed_out));
        auto late = browse(*s, callback_path(*s) + kAllThree);
        ASSERT_TRUE(late);
        EXPECT_EQ(late->status, 400);
        // A second wait reports the closed server, not another timeout. display() puts
        // "Authentication failed: " before the text, which the cancel test checks on its own.
        auto again = s->wait_for_callback_with_timeout(20s);
        ASSERT_TRUE(std::holds_alternative<AuthError>(again));
        EXPECT_EQ(std::get<AuthError>(again).display(), "Authentication failed: Server closed unexpectedly");
    }
}

TEST(AuthServer, CancelEndsAWaitInProgress) {
    auto s = start_on(free_ports(1));
    ASSERT_TRUE(s);
    std::optional<AuthOutcome> outcome;
    // With a limit of an hour, the cancel is what ends the wait. It may run before the thread has
    // started waiting, so a cancel must also hold for a wait that begins after it.
    std::thread waiter([&] { outcome = s->wait_for_callback_with_timeout(std::chrono::hours(1)); });
    s->cancel();
    // The join must come before outcome is read, since the other thread writes it without a lock.
    waiter.join();
    ASSERT_TRUE(outcome && std::holds_alternative<AuthError>(*outcome));
    EXPECT_EQ(std::get<AuthError>(*outcome).text, "Server closed unexpectedly");
}

TEST(AuthServer, ShutdownAndDestructionFreeThePort) {
    auto ports = free_ports(1);
    auto s = start_on(ports);
    ASSERT_TRUE(s);
    // The probe makes a real request, and any HTTP answer, a refusal included, counts as something
    // listening.
    ASSERT_FALSE(nothing_listens(ports[0]));
    s->shutdown();
    EXPECT_TRUE(nothing_listens(ports[0]));
    s->shutdown();  // a second call only pauses
    s.reset();

    // Dropped without a shutdown, with a connection open.
    auto t = start_on(ports);
    ASSERT_TRUE(t);
    httplib::Client idle("127.0.0.1", ports[0]);
    // Keeps the connection open after the answer, so the destructor has a live client to deal
    // with.
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/favicon.ico"));
    t.reset();
    // PortHolder sets SO_REUSEADDR, so connections left in TIME_WAIT do not matter; a listener
    // still open on the port would make the bind fail.
    PortHolder again(ports[0]);
    EXPECT_TRUE(again.ok()) << "the port is free for the next program";
}

TEST(SignInText, PercentEncodingAndEscaping) {
    EXPECT_EQ(net::percent_encode("http://localhost:8765/callback"), "http%3A%2F%2Flocalhost%3A8765%2Fcallback");
    // Letters, digits and "-._~" pass unchanged, a space becomes %20 and not a plus, and the
    // accented letter is encoded byte by byte as %C3%A9.
    EXPECT_EQ(net::percent_encode("aZ09-._~ /?&=+%é"), "aZ09-._~%20%2F%3F%26%3D%2B%25%C3%A9");
    // The ampersands that escaping adds must not be escaped again: "<" gives "&lt;", not
    // "&amp;lt;".
    EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
    EXPECT_EQ(net::status_line_text(401), "401 Unauthorized");
    // A status without a known reason gives the bare number, with no trailing space.
    EXPECT_EQ(net::status_line_text(299), "299");
}

TEST(AuthServer, PortListsFromTheEnvironment) {
    EXPECT_EQ(parse_port_list("20001,20002"), (std::vector<std::uint16_t>{20001, 20002}));
    EXPECT_EQ(parse_port_list("1"), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(parse_port_list("65535"), (std::vector<std::uint16_t>{65535}));
    // One bad entry rejects the whole list, as "1,,2" shows. Zero and 65536 lie just outside the
    // accepted range, and spaces are not trimmed.
    for (const char* bad : {"", "0", "65536", "99999999", "1,,2", "1,", ",1", " 1", "1 ", "a", "-1", "8765;8766"})
        EXPECT_FALSE(parse_port_list(bad)) << bad;
}
