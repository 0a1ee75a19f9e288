// The libcurl client against a cpp-httplib server on 127.0.0.1, and the
// scripted fake.

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/curl_http_client.hpp"
#include "fake_http_client.hpp"
#include "local_http_server.hpp"
#include "test_support.hpp"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

// Holds whoever waits on it until released.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait_for_waiter(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

using test::LocalServer;

class CurlClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy from the environment would take the loopback traffic.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
    }
    HttpRequest request(const std::string& method, const std::string& path) {
        HttpRequest r;
        r.method = method;
        r.url = server.url(path);
        r.timeout = 10s;
        return r;
    }
    // Before the server: its handlers may use it until the server is gone.
    Gate gate;
    LocalServer server;
    CurlHttpClient client;
};

TEST_F(CurlClient, SendsMethodHeadersAndBodyAndReadsTheResponse) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        std::string headers = req.get_header_value("X-Trace") + "|" + req.get_header_value("Content-Type") + "|" +
                              std::to_string(req.get_header_value_count("Expect"));
        res.set_header("X-Seen", headers);
        res.set_header("Set-Cookie", "a=1");
        res.set_header("Set-Cookie", "b=2");
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    server.svr.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo).Delete("/echo", echo);

    struct Case {
        std::string method, body, content_type;
    };
    // The POST body is large enough for curl to ask for 100-continue
    // unless told not to (the Expect count shows it).
    const std::vector<Case> cases = {
        {"GET", "", ""},
        {"POST", std::string(2 << 20, 'p'), "application/json"},
        {"PUT", "{\"a\":1}", "application/json"},
        {"PATCH", "x", "text/plain"},
        // No form type the caller did not ask for.
        {"POST", "k=v", ""},
        {"DELETE", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = request(c.method, "/echo");
        r.headers = {{"X-Trace", "t-1"}};
        if (!c.content_type.empty()) r.headers.push_back({"Content-Type", c.content_type});
        r.body = c.body;
        auto res = client.send(r);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->body, c.method + ":" + c.body);
        EXPECT_EQ(res->header("x-seen"), "t-1|" + c.content_type + "|0");
        EXPECT_EQ(res->header("content-type"), "text/plain");
        std::vector<std::string> cookies;
        for (const auto& h : res->headers)
            if (h.name == "Set-Cookie") cookies.push_back(h.value);
        EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    }
}

TEST_F(CurlClient, ErrorStatusesAreResponses) {
    server.svr.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    auto res = client.send(request("GET", "/boom"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "broken");
    res = client.send(request("GET", "/missing"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 404);
}

TEST_F(CurlClient, ConnectionRefusedIsANetworkErrorThatNamesNoSecrets) {
    // A bound socket that never listens keeps the port taken and refuses
    // every connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    HttpRequest r;
    r.url = "http://user:hunter2@127.0.0.1:" + port + "/sign-in?token=abc123";
    r.headers = {{"Authorization", "Bearer sekrit"}};
    auto res = client.send(r);
    ::close(fd);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.code(), ErrorCode::Network) << res.error();
    EXPECT_NE(res.error().find("http://127.0.0.1:" + port), std::string::npos) << res.error();
    for (const char* secret : {"hunter2", "abc123", "sekrit", "sign-in"})
        EXPECT_EQ(res.error().find(secret), std::string::npos) << res.error();
}

TEST_F(CurlClient, StreamsOnlyTheFinalBodyAfterItsHeadAndStopsWhenTheSinkFails) {
    const std::string big(200 * 1024, 'z');
    server.svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/final");
        res.set_content("redirect body", "text/plain");
    });
    server.svr.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    auto r = request("GET", "/moved");
    r.follow_redirects = true;
    std::vector<std::string> trace;
    std::string body;
    r.on_head = [&](int status, const HttpHeaders& headers) {
        trace.push_back("head " + std::to_string(status));
        for (const auto& h : headers)
            if (equals_ignoring_case(h.name, "Content-Length")) trace.push_back("length " + h.value);
    };
    r.on_body = [&](std::string_view chunk) -> Status {
        if (trace.back() != "body") trace.push_back("body");
        body.append(chunk);
        return {};
    };
    auto res = client.send(r);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(body, big);
    EXPECT_EQ(trace, (std::vector<std::string>{"head 200", "length " + std::to_string(big.size()), "body"}));

    // The sink's error is the exchange's.
    auto r2 = request("GET", "/final");
    r2.on_body = [](std::string_view) -> Status { return err(ErrorCode::Io, "disk full"); };
    auto failed = client.send(r2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.code(), ErrorCode::Io);
    EXPECT_EQ(failed.error(), "disk full");
}

TEST_F(CurlClient, ASlowServerTimesOut) {
    server.svr.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    auto r = request("GET", "/slow");
    r.timeout = 200ms;
    auto res = client.send(r);
    gate.release();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.code(), ErrorCode::Timeout) << res.error();
}

TEST_F(CurlClient, ACancelledExchangeEndsWhileTheServerStalls) {
    // Before the answer, and in the middle of a body trickling in.
    server.svr.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    server.svr.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(50ms);
            return sink.write("x", 1);
        });
    });
    for (const char* path : {"/silent", "/trickle"}) {
        SCOPED_TRACE(path);
        std::atomic<bool> cancel{false};
        std::atomic<int> asked{0};
        auto r = request("GET", path);
        r.timeout = 120s;
        r.cancelled = [&] {
            ++asked;
            return cancel.load();
        };
        std::thread stopper([&] {
            // Once the exchange is under way.
            test::wait_until([&] { return asked > 2; });
            cancel = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        auto res = client.send(r);
        stopper.join();
        ASSERT_FALSE(res);
        EXPECT_EQ(res.code(), ErrorCode::Unavailable) << res.error();
        EXPECT_NE(res.error().find("cancelled"), std::string::npos) << res.error();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "waited out the timeout";
    }
    gate.release();
}

TEST_F(CurlClient, AResponseOverTheLimitsIsRefused) {
    constexpr std::size_t kLimit = 64 * 1024;
    // With a Content-Length, and chunked (length unknown until the end).
    auto sized = [](std::size_t n) {
        return [n](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(n, 'z'), "text/plain"); };
    };
    auto chunked = [](std::size_t n) {
        return [n](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [n, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (sent >= n) {
                    sink.done();
                    return true;
                }
                std::size_t len = std::min<std::size_t>(n - sent, 7000);
                sent += len;
                return sink.write(std::string(len, 'z').data(), len);
            });
        };
    };
    server.svr.Get("/sized-at", sized(kLimit)).Get("/sized-over", sized(kLimit + 1)).Get("/sized-huge", sized(8 << 20));
    server.svr.Get("/chunked-at", chunked(kLimit)).Get("/chunked-over", chunked(kLimit + 1));
    server.svr.Get("/chunked-huge", chunked(64 << 20));
    // Headers have a fixed bound of their own (a few hundred KiB).
    server.svr.Get("/header-flood", [](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 1024; ++i) res.set_header("X-Pad-" + std::to_string(i), std::string(1024, 'h'));
    });

    const std::vector<std::pair<std::string, bool>> cases = {
        {"/sized-at", true},      {"/sized-over", false},   {"/sized-huge", false},
        {"/chunked-at", true},    {"/chunked-over", false}, {"/chunked-huge", false},
        {"/header-flood", false},
    };
    for (const auto& [path, fits] : cases) {
        SCOPED_TRACE(path);
        auto r = request("GET", path);
        r.max_response_bytes = kLimit;
        auto res = client.send(r);
        if (fits) {
            ASSERT_TRUE(res) << res.error();
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body.size(), kLimit);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.code(), ErrorCode::Limit) << res.error();
        }
    }
}

TEST_F(CurlClient, RedirectsAreFollowedOnlyWhenAsked) {
    std::atomic<int> target_hits{0};
    server.svr.Get("/from", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/to"), 302);
    });
    server.svr.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
        ++target_hits;
        res.set_header("X-Final", "yes");
        res.set_content("arrived", "text/plain");
    });
    server.svr.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/loop"), 302);
    });

    auto res = client.send(request("GET", "/from"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->header("Location"), server.url("/to"));
    EXPECT_EQ(target_hits.load(), 0);

    auto r = request("GET", "/from");
    r.follow_redirects = true;
    res = client.send(r);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "arrived");
    // Only the final response's headers.
    EXPECT_EQ(res->header("X-Final"), "yes");
    EXPECT_FALSE(res->header("Location"));
    EXPECT_EQ(target_hits.load(), 1);

    r = request("GET", "/loop");
    r.follow_redirects = true;
    r.max_redirects = 3;
    res = client.send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.code(), ErrorCode::Limit) << res.error();
}

TEST_F(CurlClient, RequestsThatCannotBeSentAreRefusedBeforeAnyTraffic) {
    std::atomic<int> hits{0};
    server.svr.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });

    struct Case {
        const char* what;
        HttpRequest req;
    };
    auto base = request("GET", "/x");
    std::vector<Case> cases;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
        auto r = base;
        r.url = url;
        cases.push_back({url, r});
    }
    auto r = base;
    r.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
    cases.push_back({"line break in a header value", r});
    r = base;
    r.headers = {{"Bad Name", "v"}};
    cases.push_back({"space in a header name", r});
    r = base;
    r.method = "GET /x HTTP/1.1\r\n";
    cases.push_back({"method with spaces", r});
    r = base;
    r.timeout = 0ms;
    cases.push_back({"no timeout", r});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client.send(c.req);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.code(), ErrorCode::InvalidInput) << res.error();
    }
    EXPECT_EQ(hits.load(), 0);
}

TEST(UrlOrigin, KeepsSchemeHostAndPortOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.korvel.dev/v1/upload?key=s3cret", "https://api.korvel.dev"},
        {"http://user:pw@127.0.0.1:8080/a#frag", "http://127.0.0.1:8080"},
        {"https://host?x=1", "https://host"},
        {"https://[::1]:9/x?k=v", "https://[::1]:9"},
        // What libcurl would not send is not named, credentials and all.
        {"https://a@b@host/p", "(not a URL)"},
        {"no scheme/secret", "(not a URL)"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

HttpRequest fake_request(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

TEST(FakeHttpClient, AnswersFromTheScriptInOrderPerRoute) {
    FakeHttpClient fake;
    fake.respond("GET", "https://x/a", 200, "first", {{"ETag", "1"}});
    fake.fail("GET", "https://x/a", ErrorCode::Timeout, "slow");
    fake.respond("POST", "https://x/a", 503);
    EXPECT_EQ(fake.pending(), 3u);

    auto post = fake_request("POST", "https://x/a");
    post.headers = {{"Authorization", "Bearer t"}};
    post.body = "payload";
    auto p = fake.send(post);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->status, 503);

    auto a = fake.send(fake_request("GET", "https://x/a"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, "first");
    EXPECT_EQ(a->header("etag"), "1");
    auto b = fake.send(fake_request("GET", "https://x/a"));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.code(), ErrorCode::Timeout);
    EXPECT_EQ(b.error(), "slow");

    // The script is used up: nothing answers any more.
    auto c = fake.send(fake_request("GET", "https://x/a"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.code(), ErrorCode::Unavailable);
    EXPECT_EQ(fake.pending(), 0u);

    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "payload");
    ASSERT_EQ(seen[0].headers.size(), 1u);
    EXPECT_EQ(seen[0].headers[0].value, "Bearer t");
    EXPECT_EQ(seen[3].url, "https://x/a");
}

TEST(FakeHttpClient, FallbackAndLimitBehaveLikeTheRealClient) {
    FakeHttpClient fake;
    fake.set_fallback([](const HttpRequest& r) -> Result<HttpResponse> {
        return HttpResponse{200, {}, std::string(r.body.size(), 'b')};
    });
    auto r = fake_request("PUT", "https://x/any");
    r.body = std::string(10, 'q');
    auto ok = fake.send(r);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body.size(), 10u);

    r.max_response_bytes = 9;
    auto big = fake.send(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.code(), ErrorCode::Limit);

    fake.respond("GET", "https://x/big", 200, std::string(100, 'x'));
    auto g = fake_request("GET", "https://x/big");
    g.max_response_bytes = 99;
    auto over = fake.send(g);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.code(), ErrorCode::Limit);
}

TEST(FakeHttpClient, ServesManyThreadsEachOutcomeOnce) {
    FakeHttpClient fake;
    constexpr int kThreads = 8, kEach = 50;
    for (int i = 0; i < kThreads * kEach; ++i) fake.respond("GET", "https://x/n", 200, std::to_string(i));
    // A fallback that blocks must not hold up scripted answers elsewhere.
    Gate gate;
    fake.set_fallback([&](const HttpRequest&) -> Result<HttpResponse> {
        gate.wait();
        return HttpResponse{204, {}, {}};
    });
    int blocked_status = 0;
    std::thread blocked([&] {
        auto r = fake.send(fake_request("GET", "https://x/wait"));
        blocked_status = r ? r->status : -1;
    });
    if (!gate.wait_for_waiter(20s)) {
        gate.release();
        blocked.join();
        FAIL() << "the fallback was never called";
    }

    std::vector<std::vector<std::string>> got(kThreads);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = fake.send(fake_request("GET", "https://x/n"));
                if (r) got[t].push_back(r->body);
            }
            ++finished;
        });
    // Bounded, so a fake that answers under its lock fails instead of hanging.
    const bool all_done = test::wait_until([&] { return finished.load() == kThreads; });
    gate.release();
    for (auto& t : threads) t.join();
    blocked.join();
    ASSERT_TRUE(all_done);
    EXPECT_EQ(blocked_status, 204);

    std::vector<std::string> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_EQ(fake.pending(), 0u);
}

}  // namespace
}  // namespace korvel::net
