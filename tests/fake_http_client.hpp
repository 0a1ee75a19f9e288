#pragma once
// A scripted HttpClient for tests: answers from queued outcomes per
// method and URL, records every request it is sent, and may be used from
// any number of threads.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace korvel::net {

class FakeHttpClient final : public HttpClient {
public:
    using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

    // Queues the outcome of the next request with this method and URL;
    // outcomes for one route are used in the order queued, each once.
    void push(std::string method, std::string url, Result<HttpResponse> outcome);
    void respond(std::string method, std::string url, int status, std::string body = {}, HttpHeaders headers = {});
    void fail(std::string method, std::string url, ErrorCode code, std::string message);

    // Answers requests no queued outcome matches (called without the
    // fake's lock held, so it may block). Without one they fail with
    // ErrorCode::Unavailable.
    void set_fallback(Handler handler);

    // Like the real client, a response body over the request's
    // max_response_bytes comes back as an ErrorCode::Limit error.
    Result<HttpResponse> send(const HttpRequest& request) override;

    // Every request sent so far, in the order they arrived.
    std::vector<HttpRequest> requests() const;
    // Queued outcomes not used yet.
    std::size_t pending() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::deque<Result<HttpResponse>>> script_;
    Handler fallback_;
    std::vector<HttpRequest> seen_;
};

}  // namespace korvel::net
