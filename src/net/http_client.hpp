#pragma once
// The seam every HTTP caller (sign-in, uploads, the updater) talks through,
// so tests can put a scripted fake in place of the network.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel::net {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;  // sent in this order
    std::string body;
    // For the whole exchange; connecting gets at most connect_timeout of it.
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // A larger response body is refused (ErrorCode::Limit) as it arrives,
    // never buffered in full.
    std::size_t max_response_bytes = 16u << 20;
    bool follow_redirects = false;
    int max_redirects = 5;
    // A transfer that moves no byte for this long fails with
    // ErrorCode::Timeout, whatever is left of `timeout` (zero: off).
    // Whole seconds.
    std::chrono::seconds stall_timeout{0};
    // Streaming: when set, the final response's body goes to on_body chunk
    // by chunk (still bounded by max_response_bytes) and
    // HttpResponse::body stays empty. on_head, when set, is called once
    // with the final status and headers before the first chunk. An error
    // from on_body ends the exchange with that error.
    std::function<void(int status, const HttpHeaders& headers)> on_head;
    std::function<Result<void>(std::string_view chunk)> on_body;
    // Polled while the exchange runs (every few tens of milliseconds, a
    // stalled connection included); once it answers true the exchange ends
    // with ErrorCode::Unavailable.
    std::function<bool()> cancelled;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // in the order received, of the final response
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Sends one request. Any HTTP status is a response; errors are the
// exchange's own failures: ErrorCode::Network (could not connect, the
// connection broke, TLS failed), Timeout, Limit (response too large, too
// many redirects) and InvalidInput (a request that cannot be sent).
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// ASCII comparison without regard to case, as header names compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Scheme, host and port of a URL, without credentials, path or query: the
// only part of an address that goes into messages and logs.
std::string url_origin(std::string_view url);

// Percent-encoding of a query value: A-Z a-z 0-9 - . _ ~ kept, every other
// byte as %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// The standard reason phrase of a status code ("Unauthorized"), empty for
// codes without one.
std::string_view reason_phrase(int status);

// "401 Unauthorized", or the bare code when it has no phrase.
std::string status_line_text(int status);

}  // namespace korvel::net
