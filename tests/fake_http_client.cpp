/*
 * Serves a request from its route's queue, or else from the fallback handler, then applies the
 * size limit and the streaming callbacks to whichever outcome it got. Every queued outcome enters
 * through push. One mutex guards the script, the fallback and the request log.
 */
#include "fake_http_client.hpp"

namespace korvel::net {

void FakeHttpClient::push(std::string method, std::string url, Result<HttpResponse> outcome) {
    std::lock_guard lock(mu_);
    script_[{std::move(method), std::move(url)}].push_back(std::move(outcome));
}

void FakeHttpClient::respond(std::string method, std::string url, int status, std::string body, HttpHeaders headers) {
    push(std::move(method), std::move(url), HttpResponse{status, std::move(headers), std::move(body)});
}

void FakeHttpClient::fail(std::string method, std::string url, ErrorCode code, std::string message) {
    push(std::move(method), std::move(url), err(code, std::move(message)));
}

void FakeHttpClient::set_fallback(Handler handler) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(handler);
}

Result<HttpResponse> FakeHttpClient::send(const HttpRequest& request) {
    std::optional<Result<HttpResponse>> outcome;
    Handler fallback;
    {
        std::lock_guard lock(mu_);
        // Recorded before any matching, so requests that end in an error are logged too.
        seen_.push_back(request);
        auto it = script_.find({request.method, request.url});
        // A used-up route stays in the map with an empty queue, so finding the key is not enough.
        if (it != script_.end() && !it->second.empty()) {
            outcome.emplace(std::move(it->second.front()));
            it->second.pop_front();
        } else {
            // Copied so that it can run after the lock is released; a handler may then call back
            // into this object without deadlocking.
            fallback = fallback_;
        }
    }
    if (!outcome) {
        if (!fallback)
            return err(ErrorCode::Unavailable,
                       "No scripted response for " + request.method + " " + request.url);
        outcome.emplace(fallback(request));
    }
    // Comes before the callbacks, so an oversized body reaches none of them. A body of exactly the
    // limit passes.
    if (*outcome && (*outcome)->body.size() > request.max_response_bytes)
        return err(ErrorCode::Limit, "HTTP " + request.method + " " + url_origin(request.url) +
                                         " failed: the response is larger than " +
                                         std::to_string(request.max_response_bytes) + " bytes");
    if (*outcome && request.on_body) {
        HttpResponse& r = **outcome;
        if (request.on_head) request.on_head(r.status, r.headers);
        constexpr std::size_t kChunk = 16u << 10;
        // A body of 40,000 bytes arrives as 16,384, 16,384 and 7,232; an empty one causes no
        // on_body call.
        for (std::size_t at = 0; at < r.body.size(); at += kChunk)
            if (auto st = request.on_body(std::string_view(r.body).substr(at, kChunk)); !st)
                return std::move(st).take_error();
        // The body was already handed over in pieces, so the returned response carries only status
        // and headers.
        r.body.clear();
    }
    return std::move(*outcome);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::size_t FakeHttpClient::pending() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [route, queue] : script_) n += queue.size();
    return n;
}

}  // namespace korvel::net
