/*
 * Drives FetchService through the life of a request: fetch checks the arguments and returns a rid,
 * send makes the exchange and returns status and headers, read_body hands over the body and frees
 * the place, and cancel or cancel_all drops requests early. The first tests use a fake client and
 * can so prove that nothing was sent; the TLS tests run the curl client against a local server.
 * Scopes come from the shipped capability through resolve and check_invocation, so the permission
 * table is exercised along with the service.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_http_client.hpp"
#include "net/curl_http_client.hpp"
#include "shell/acl.hpp"
#include "shell/http_service.hpp"
#include "test_support.hpp"
#include "updater/minisign.hpp"
#include "updater_feed.hpp"

namespace korvel::shell {
namespace {

using namespace std::chrono_literals;

// The scope the permission test hands fetch for the shipped capability.
ScopeLists scope_for(const std::string& host) {
    // The host may carry a port: the TLS tests pass host and port together, and the scope then
    // admits that port.
    auto table = resolve(main_capability(host), manifests());
    EXPECT_TRUE(table) << table.error();
    // Asked as the main window on a local page, since check_invocation refuses other windows and
    // remote pages.
    auto admitted = check_invocation(*table, "plugin:http|fetch", Caller{"main", "main", true, "korvel://localhost/"});
    EXPECT_TRUE(admitted) << admitted.error();
    return admitted->command_scope;
}

// nlohmann/json turns a brace list made up of [string, value] pairs into an object. That is wanted
// here, but header below must spell out ojson::array to stay a list of lists.
ojson fetch_args(const std::string& url) { return ojson{{"url", url}}; }
// at throws when there is no rid, so a result is checked before it is passed here.
ojson rid_args(const ojson& created) { return ojson{{"rid", created.at("rid")}}; }
// One header as the page sends it: a list of [name, value] lists.
ojson header(ojson name, ojson value) { return ojson::array({ojson::array({std::move(name), std::move(value)})}); }

TEST(ShellHttpFetch, TheScopeIsTestedBeforeAnythingIsMadeOrSent) {
    auto client = std::make_shared<net::FakeHttpClient>();
    FetchService http(client);
    const auto scope = scope_for("updates.example.test");
    const std::pair<const char*, bool> cases[] = {
        {"https://updates.example.test/", true},
        {"https://updates.example.test/desktop/linux-x86_64/latest.json?x=1", true},
        {"https://updates.example.test/a/../b", true},
        {"http://updates.example.test/", false},
        {"https://updates.example.test", true},  // judged as sent: with the path "/"
        {"https://updates.example.test.evil.test/", false},
        {"https://updates.example.test@evil.test/", false},
        {"https://user:pw@updates.example.test/", false},
        {"https://evil.test/https://updates.example.test/", false},
        {"https://updates.example.test:8443/", false},
        {"https://updates.example.test\\@evil.test/", false},
        {"HTTPS://updates.example.test/", true},
        {"ftp://updates.example.test/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) {
        auto r = http.fetch(fetch_args(url), scope);
        EXPECT_EQ(bool(r), ok) << url << ": " << (r ? r->dump() : r.error());
        if (r) {
            // A rid is a positive number; send treats 0 as a malformed argument.
            EXPECT_TRUE(r->at("rid").is_number_unsigned());
            EXPECT_GT(r->at("rid").get<std::uint64_t>(), 0u);
        } else {
            // The address is repeated as given, so for the empty one the message ends right after
            // the colon and blank.
            EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + url);
        }
    }
    // A deny value wins over the allow value.
    ScopeLists denied = scope;
    // Added to a copy, so scope still has no deny value when it is used again below.
    denied.deny.push_back(json{{"url", "https://updates.example.test/private/*"}});
    auto r = http.fetch(fetch_args("https://updates.example.test/private/key"), denied);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: https://updates.example.test/private/key");
    // No scope at all (a grant without one): nothing passes.
    EXPECT_FALSE(http.fetch(fetch_args("https://updates.example.test/"), ScopeLists{}));
    // The scope is tested before the other arguments.
    r = http.fetch(ojson{{"url", "https://evil.test/"}, {"method", "BAD METHOD"}}, scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: https://evil.test/");
    // Holds for the accepted addresses too: fetch only registers a request, and nothing goes out
    // until send.
    EXPECT_TRUE(client->requests().empty());
}

TEST(ShellHttpFetch, MethodsAndHeadersThatCouldSplitTheRequestAreRefused) {
    auto client = std::make_shared<net::FakeHttpClient>();
    FetchService http(client);
    const auto scope = scope_for("h.test");
    // update lays the extra keys over a valid request, so each row differs from an acceptable one
    // in a single argument.
    auto with = [](ojson extra) {
        ojson a = fetch_args("https://h.test/x");
        a.update(extra);
        return a;
    };
    // The second member is text the error must contain, and nullptr marks the row that is
    // accepted. CR or LF in a value would end the header line and start another. Strings with a
    // NUL are built with their length, as the bare literal would stop at it. "content-length" in
    // lower case shows that reserved names match in any case.
    const std::pair<ojson, const char*> refused[] = {
        {with({{"method", "GET /evil HTTP/1.1\r\nX:"}}), "method"},
        {with({{"method", "G ET"}}), "method"},
        {with({{"method", ""}}), "method"},
        {with({{"method", 7}}), "method"},
        {with({{"headers", header("X-A", "1\r\nHost: evil.test")}}), "CR, LF or NUL"},
        {with({{"headers", header("X-A", "1\nX-B: 2")}}), "CR, LF or NUL"},
        {with({{"headers", header("X-A", std::string("a\0b", 3))}}), "CR, LF or NUL"},
        {with({{"headers", header("X-A\r\nHost", "v")}}), "invalid header name"},
        {with({{"headers", header(std::string("X\0A", 3), "v")}}), "invalid header name"},
        {with({{"headers", header("Bad Name", "v")}}), "invalid header name"},
        {with({{"headers", header("Host", "evil.test")}}), "set by the client"},
        {with({{"headers", header("content-length", "0")}}), "set by the client"},
        {with({{"headers", header("Transfer-Encoding", "chunked")}}), "set by the client"},
        {with({{"headers", ojson::array({ojson::array({"X-A"})})}}), "[name, value]"},
        {with({{"headers", ojson{{"X-A", "v"}}}}), "[name, value]"},
        {with({{"headers", header("X-A", 1)}}), "[name, value]"},
        {with({{"headers", header("X-A", "v")}}), nullptr},  // accepted: a list of pairs
        {with({{"body", 12}}), "`body`"},
    };
    for (const auto& [args, part] : refused) {
        auto r = http.fetch(args, scope);
        // Handled first, because the find below must not be given a null pointer.
        if (!part) {
            EXPECT_TRUE(r) << args.dump() << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << args.dump();
        EXPECT_NE(r.error().find(part), std::string::npos) << args.dump() << ": " << r.error();
    }
    EXPECT_TRUE(client->requests().empty());
}

TEST(ShellHttpFetch, LiveRequestsAreBoundedAndFinishedOnesFreeTheirPlace) {
    auto client = std::make_shared<net::FakeHttpClient>();
    // Answers the sends in this test; the later fail call overrides it for one address.
    client->set_fallback([](const net::HttpRequest&) -> Result<net::HttpResponse> {
        net::HttpResponse r;
        r.status = 200;
        r.body = std::string(1000, 'x');
        return r;
    });
    FetchLimits limits;
    // Small enough for the loop below to fill every place, so the fifth fetch is the one refused.
    limits.max_live = 4;
    FetchService http(client, limits);
    const auto scope = scope_for("h.test");
    std::vector<ojson> made;
    for (int i = 0; i < 4; ++i) {
        auto r = http.fetch(fetch_args("https://h.test/" + std::to_string(i)), scope);
        ASSERT_TRUE(r) << r.error();
        made.push_back(*r);
    }
    // Sent, but the body never read: still held.
    ASSERT_TRUE(http.send(rid_args(made[0])));
    // Fails even though made[0] has been sent: its unread body still takes up a place.
    auto over = http.fetch(fetch_args("https://h.test/more"), scope);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("Too many requests"), std::string::npos) << over.error();
    EXPECT_EQ(http.live(), 4u);

    // Reading a body, cancelling one and a failed exchange each free a place.
    ASSERT_TRUE(http.read_body(rid_args(made[0])));
    ASSERT_TRUE(http.cancel(rid_args(made[1])));
    // This is the address of made[2], so that exchange alone fails.
    client->fail("GET", "https://h.test/2", ErrorCode::Network, "HTTP GET https://h.test failed: refused");
    EXPECT_FALSE(http.send(rid_args(made[2])));
    // Of four places, the read, the cancel and the failed send freed one each, leaving made[3].
    // Three more fetches bring the count back to 4, and the next one is refused.
    EXPECT_EQ(http.live(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(http.fetch(fetch_args("https://h.test/again"), scope));
    EXPECT_FALSE(http.fetch(fetch_args("https://h.test/again"), scope));

    // A new document drops them all.
    http.cancel_all();
    EXPECT_EQ(http.live(), 0u);
    // made[3] was never sent, so this fails because its rid is gone, not because it was used up.
    EXPECT_FALSE(http.send(rid_args(made[3])));
}

// The whole life of a request against a real HTTPS server with its own CA.
class ShellHttpFetchOverTls : public ::testing::Test {
public:
    // The handlers run on the server's threads, so what they share with the test is atomic. Each
    // route serves one case: header echo, method and body echo, redirects inside and outside the
    // scope, an oversized body, and an answer held back.
    void SetUp() override {
        feed.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo", req.get_header_value("X-Test"));
            // The length 9 keeps the NUL and what follows it, so the body test notices if bytes
            // are treated as a C string.
            res.set_content(std::string("hi \0there", 9), "application/octet-stream");
        });
        feed.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        feed.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(feed.url("/hello"), 302);
        });
        feed.server().Get("/moved-relative", [](const httplib::Request&, httplib::Response& res) {
            // A relative target, resolved against the request's own address: "hello" from
            // /moved-relative becomes /hello.
            res.set_redirect("hello", 301);
        });
        feed.server().Get("/away", [this](const httplib::Request&, httplib::Response& res) {
            ++away_hits;
            // The same server under another name: outside the scope.
            res.set_redirect("https://localhost:" + feed.url("").substr(feed.url("").rfind(':') + 1) + "/hello", 302);
        });
        feed.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(64 * 1024, 'b'), "application/octet-stream");
        });
        feed.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Set before the wait, so the test can tell that the request has reached the server
            // and is now blocked there until feed.release().
            stalled = true;
            feed.wait_for_release();
            res.set_content("late", "text/plain");
        });
    }

    // The client is given the feed's CA file; without it the server's certificate is refused, as
    // the last test shows.
    FetchService make(FetchLimits limits = {}) {
        return FetchService(std::make_shared<net::CurlHttpClient>(net::CurlOptions{feed.ca_file().string()}), limits);
    }
    ScopeLists scope() { return scope_for(host()); }
    std::string host() {
        std::string base = feed.url("");
        return base.substr(std::string("https://").size());
    }

    test::TestFeed feed;
    std::atomic<int> away_hits{0};
    std::atomic<bool> stalled{false};
};

TEST_F(ShellHttpFetchOverTls, FetchSendReadBody) {
    auto http = make();
    // A null body is accepted and means none. The X-Test header comes back as X-Echo, which proves
    // that page headers reach the server.
    auto made = http.fetch(ojson{{"url", feed.url("/hello")}, {"headers", header("X-Test", "abc")}, {"body", nullptr}},
                           scope());
    ASSERT_TRUE(made) << made.error();
    const auto rid = rid_args(*made);
    // Nothing answers before it is sent.
    auto early = http.read_body(rid);
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().find("no response yet"), std::string::npos) << early.error();

    auto head = http.send(rid);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->at("status"), 200);
    EXPECT_EQ(head->at("statusText"), "OK");
    EXPECT_EQ(head->at("url"), feed.url("/hello"));
    EXPECT_EQ(head->at("rid"), made->at("rid"));
    bool echoed = false;
    // Headers come back in the form they are sent in, as [name, value] lists, so h[0] is the name
    // and h[1] the value.
    for (const auto& h : head->at("headers")) echoed = echoed || (h[0] == "X-Echo" && h[1] == "abc");
    EXPECT_TRUE(echoed) << head->dump();
    // The request is still held, waiting for its body to be read, so the error is "sent already"
    // and not "not found".
    auto again = http.send(rid);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("sent already"), std::string::npos) << again.error();

    auto body = http.read_body(rid);
    ASSERT_TRUE(body) << body.error();
    // The body crosses as Base64 because a JSON string cannot hold arbitrary bytes; decoding must
    // give back all nine, NUL included.
    auto bytes = updater::base64_decode(body->get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("hi \0there", 9));

    // Read: finished and forgotten.
    for (auto r : {http.read_body(rid), http.send(rid), http.cancel(rid)}) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();
    }
    // A missing, zero, negative or text rid is an argument fault and the error names `rid`. The
    // well-formed 999 below is merely unknown.
    for (const ojson& bad : {ojson::object(), ojson{{"rid", 0}}, ojson{{"rid", -1}}, ojson{{"rid", "1"}}}) {
        auto r = http.send(bad);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("`rid`"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(http.cancel(ojson{{"rid", 999}}));

    auto post = http.fetch(ojson{{"url", feed.url("/echo")}, {"method", "POST"}, {"body", "payload"}}, scope());
    ASSERT_TRUE(post);
    ASSERT_TRUE(http.send(rid_args(*post)));
    auto echo = updater::base64_decode(http.read_body(rid_args(*post))->get<std::string>());
    // The handler puts the method before the body, so losing either one would show here.
    EXPECT_EQ(*echo, "POST payload");
}

TEST_F(ShellHttpFetchOverTls, RedirectsAreFollowedOnlyInsideTheScope) {
    auto http = make();
    for (const char* path : {"/moved", "/moved-relative"}) {
        auto made = http.fetch(fetch_args(feed.url(path)), scope());
        ASSERT_TRUE(made);
        auto head = http.send(rid_args(*made));
        ASSERT_TRUE(head) << path << ": " << head.error();
        EXPECT_EQ(head->at("status"), 200) << path;
        // The url in the answer is the final address after the redirect, not the one asked for.
        EXPECT_EQ(head->at("url"), feed.url("/hello")) << path;
        EXPECT_TRUE(http.read_body(rid_args(*made)));
    }
    auto made = http.fetch(fetch_args(feed.url("/away")), scope());
    ASSERT_TRUE(made);
    auto head = http.send(rid_args(*made));
    ASSERT_FALSE(head);
    // rfind with position 0 returns 0 only when the error starts with this text; the port that
    // follows varies from run to run.
    EXPECT_EQ(head.error().rfind("url not allowed on the configured scope: https://localhost:", 0), 0u)
        << head.error();
    // The first hop was really sent, so the refusal concerns the redirect's target and not the
    // address given to fetch.
    EXPECT_EQ(away_hits.load(), 1);
    EXPECT_EQ(http.live(), 0u);
}

TEST_F(ShellHttpFetchOverTls, BodiesAreBoundedAndASendUnderWayIsCancelled) {
    FetchLimits limits;
    // A quarter of the 64 KiB that /big sends, so the limit is passed well before the body ends.
    limits.max_response_bytes = 16 * 1024;
    auto http = make(limits);
    auto big = http.fetch(fetch_args(feed.url("/big")), scope());
    ASSERT_TRUE(big);
    auto r = http.send(rid_args(*big));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("larger than"), std::string::npos) << r.error();
    EXPECT_EQ(http.live(), 0u);

    auto slow = http.fetch(fetch_args(feed.url("/stall")), scope());
    ASSERT_TRUE(slow);
    // send blocks, so it needs its own thread. Without std::launch::async the call could be
    // deferred until get(), and the wait for stalled below would never succeed.
    auto sending = std::async(std::launch::async, [&] { return http.send(rid_args(*slow)); });
    // Cancelling before the request reaches the handler would test dropping an unsent request
    // instead of breaking off a running one.
    ASSERT_TRUE(test::wait_until([&] { return stalled.load(); }));
    ASSERT_TRUE(http.cancel(rid_args(*slow)));
    // The send ends while the server still holds its answer back.
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
    auto answer = sending.get();
    // Released only after the answer is in. Released earlier, the send could finish with "late"
    // and hide a cancel that has no effect.
    feed.release();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("cancelled"), std::string::npos) << answer.error();
    EXPECT_EQ(http.live(), 0u);
}

TEST_F(ShellHttpFetchOverTls, AServerOutsideTheTrustedCaIsRefused) {
    FetchService http(std::make_shared<net::CurlHttpClient>());
    auto made = http.fetch(fetch_args(feed.url("/hello")), scope());
    // fetch succeeds because the address is in scope; the certificate is not checked until send
    // connects.
    ASSERT_TRUE(made);
    EXPECT_FALSE(http.send(rid_args(*made)));
}

}  // namespace
}  // namespace korvel::shell
