#pragma once
// The page's HTTP fetch service: a request is created by fetch (after its
// address passed the command scope), sent by fetch_send, its body taken by
// fetch_read_body, or dropped by fetch_cancel. Thread-safe; send blocks on
// the network and runs off the main loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "error.hpp"
#include "json/json_util.hpp"
#include "net/http_client.hpp"
#include "shell/acl.hpp"

namespace korvel::shell {

struct FetchLimits {
    // Requests created and not yet read or cancelled. A page that never
    // reads its bodies holds at most this many.
    std::size_t max_live = 16;
    std::size_t max_response_bytes = std::size_t(16) << 20;
    std::size_t max_request_body_bytes = std::size_t(16) << 20;
    std::size_t max_headers = 100;
    std::size_t max_header_bytes = std::size_t(64) << 10;
    // For the whole exchange, redirects included.
    std::chrono::milliseconds timeout{30'000};
    int max_redirects = 5;
};

// The refusal of an address outside the scope, before anything is sent.
std::string scope_refusal(const std::string& url);

// `url` as libcurl reads (and would send) it, or an error.
Result<std::string> normalized_url(const std::string& url);

class FetchService {
public:
    explicit FetchService(std::shared_ptr<net::HttpClient> client, FetchLimits limits = {});

    // {url, method?, headers?: [[name, value], ...], body?: text|null}
    // -> {rid}. The address is tested against `scope` first.
    Result<ojson> fetch(const ojson& args, const ScopeLists& scope);
    // {rid} -> {status, statusText, url, headers, rid}; redirects are
    // followed only inside the request's scope.
    Result<ojson> send(const ojson& args);
    // {rid} -> the body as Base64 text; the request is forgotten.
    Result<ojson> read_body(const ojson& args);
    // {rid} -> null; a send under way ends at once.
    Result<ojson> cancel(const ojson& args);
    // Every request, for a new document or the exit.
    void cancel_all();

    std::size_t live() const;

private:
    enum class State { Created, Sending, Answered };
    struct Request {
        State state = State::Created;
        std::string method;
        std::string url;
        net::HttpHeaders headers;
        std::string body;
        ScopeLists scope;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::string response_body;
    };

    Result<std::uint64_t> rid_of(const ojson& args, const char* command) const;

    std::shared_ptr<net::HttpClient> client_;
    const FetchLimits limits_;
    mutable std::mutex mu_;
    std::map<std::uint64_t, Request> requests_;
    std::uint64_t next_rid_ = 1;
};

}  // namespace korvel::shell
