/*
 * Carries out one HTTP request with libcurl: send() checks the request, sets up a fresh easy
 * handle, runs the transfer and turns its outcome into a response or an error. The callbacks run
 * inside the transfer and share one Exchange, where they gather headers and body and note why they
 * stopped it. libcurl reports such a stop only as a general failure code, so send() reads the
 * notes before it looks at the code. Requests with a cancelled function run through a multi
 * handle, the others through curl_easy_perform. The callbacks and deleters call curl_loaded(), so
 * curl_api() must have succeeded before a handle is made.
 */
#include "net/curl_http_client.hpp"


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging.hpp"
#include "net/curl_api.hpp"

namespace korvel::net {

namespace {

constexpr const char* kTarget = "korvel_desktop::net";
// Headers are not under the caller's body limit; this bounds them instead.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;

// The deleters go through curl_loaded() when they run; that holds because a handle or list can
// exist only after the library has loaded.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_loaded().easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_loaded().slist_free_all(l); }
};

// The state of one send(), kept on its stack. libcurl holds raw pointers to it as callback data,
// so it must not move or go away while the transfer runs.
struct Exchange {
    HttpResponse response;
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    std::size_t max_body = 0;
    // Never exceeds max_body; on_body relies on that when it subtracts the two.
    std::size_t body_bytes = 0;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
    bool head_seen = false;
    bool was_cancelled = false;
    std::optional<Error> sink_error;
};

// Called before each streamed chunk and once more by send() after a successful transfer, so a
// response with an empty body still gets its head. head_seen turns the repeats into no-ops.
void announce_head(Exchange* x) {
    if (x->head_seen) return;
    x->head_seen = true;
    if (!x->request->on_head) return;
    // response.status is filled in only after the transfer, so the status has to come from the
    // handle here.
    long status = 0;
    curl_loaded().easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    x->request->on_head(static_cast<int>(status), x->response.headers);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl takes any return value other than len as a failed write and ends the transfer, so the
// reason is noted in the Exchange before returning 0.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    // Compared by subtraction because a sum could overflow. With max_body 10 and 8 bytes counted,
    // a chunk of 2 still fits and a chunk of 3 is refused whole.
    if (len > x->max_body - x->body_bytes) {
        x->body_too_large = true;
        return 0;  // aborts the transfer
    }
    x->body_bytes += len;
    if (!x->request->on_body) {
        x->response.body.append(data, len);
        return len;
    }
    announce_head(x);
    if (auto st = x->request->on_body(std::string_view(data, len)); !st) {
        x->sink_error = std::move(st).take_error();
        return 0;
    }
    return len;
}

// libcurl hands over one complete header line per call, line end included. The blank line that
// closes the headers has no colon and falls through every branch.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    // Counted over the whole exchange: a new status line clears the stored headers but not this
    // sum, so a chain of redirects shares one limit.
    x->header_bytes += len;
    if (x->header_bytes > kMaxHeaderBytes) {
        x->headers_too_large = true;
        return 0;
    }
    std::string_view line(data, len);
    auto& headers = x->response.headers;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (100) or redirect response came
        // before; only the final response's headers are kept.
        headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding continues the previous value.
        if (!headers.empty()) {
            auto more = trim(line);
            if (!more.empty()) headers.back().value.append(" ").append(more);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return len;
}

// Asks during the transfer itself, while perform_cancellable asks between its waits. was_cancelled
// lets send() report a cancellation rather than a network failure.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (x->request->cancelled && x->request->cancelled()) {
        x->was_cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

// How long a cancellable exchange waits on its sockets before asking again.
constexpr int kCancelPollMs = 50;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_loaded().multi_cleanup(m); }
};

// curl_easy_perform, but the caller's cancelled() is asked every
// kCancelPollMs however quiet the connection: libcurl calls its progress
// function only about once a second on a stalled transfer.
CURLcode perform_cancellable(CURL* c, Exchange& x) {
    const CurlApi& api = curl_loaded();
    std::unique_ptr<CURLM, MultiDeleter> multi(api.multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLM* m = multi.get();
    // Nothing is attached yet when this fails, so returning without the removal below is right.
    if (api.multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (api.multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        // Looked at before cancelled(), so a transfer that has just finished keeps its own result
        // even if the caller cancels at that moment.
        if (running == 0) {
            int left = 0;
            // Stands only if no completion message for this handle turns up; otherwise the
            // transfer's own result replaces it.
            rc = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = api.multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
            break;
        }
        // cancelled is called without a test for being set: send() comes here only when it is.
        if (x.was_cancelled || x.request->cancelled()) {
            x.was_cancelled = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early when a socket becomes ready, so kCancelPollMs is the longest wait and does
        // not slow down a busy transfer.
        if (api.multi_poll(m, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    // Each way out of the loop passes here: the easy handle belongs to send() and must be detached
    // before the multi handle is cleaned up on return.
    api.multi_remove_handle(m, c);
    return rc;
}

// A CR or LF inside a value would end the header line early and turn the rest into a header of its
// own.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Accepts what HTTP allows as a method or header name: printable ASCII without spaces or
// separators, at least one character. "X-Id" passes; "X Id", "X:Id" and an empty name do not.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

// send() asks this last, once none of the notes in the Exchange explains the failure. Codes not
// listed, such as failed name lookups, connections and TLS handshakes, count as Network.
ErrorCode code_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorCode::Timeout;
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_TOO_MANY_REDIRECTS: return ErrorCode::Limit;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorCode::InvalidInput;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT: return ErrorCode::Other;
        default: return ErrorCode::Network;
    }
}

}  // namespace

// The library is opened by the first request.
CurlHttpClient::CurlHttpClient(CurlOptions options) : options_(std::move(options)) {}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& req) {
    // Only scheme, host and port go into messages: paths and queries may
    // carry tokens.
    const std::string what = req.method + " " + url_origin(req.url);
    auto fail = [&](ErrorCode code, const std::string& text) {
        return err(code, "HTTP " + what + " failed: " + text);
    };

    // Without "://" find() gives npos and the whole URL is compared, so "example.com/x" is refused
    // below.
    const auto scheme = std::string_view(req.url).substr(0, req.url.find("://"));
    const bool https = equals_ignoring_case(scheme, "https");
    if (!https && !equals_ignoring_case(scheme, "http"))
        return fail(ErrorCode::InvalidInput, "only http and https URLs are allowed");
    if (!is_token(req.method)) return fail(ErrorCode::InvalidInput, "invalid method");
    // libcurl reads a timeout of zero as no timeout at all, so zero must not get through.
    if (req.timeout.count() <= 0) return fail(ErrorCode::InvalidInput, "the timeout must be positive");
    for (const auto& h : req.headers)
        if (!is_token(h.name) || has_line_break(h.value))
            return fail(ErrorCode::InvalidInput, "invalid header " + logging::quoted(h.name));

    // url_origin() above copes with a missing library by itself; everything from here on needs it
    // loaded.
    if (const auto& lib = curl_api(); !lib) return fail(ErrorCode::Unavailable, lib.error());
    const CurlApi& api = curl_loaded();

    // Declared before the handle, so they outlive it.
    Exchange x;
    x.request = &req;
    x.max_body = req.max_response_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    // libcurl keeps only a pointer to the header list, so it has to live until the transfer is
    // over.
    std::unique_ptr<curl_slist, SlistDeleter> list;

    std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init());
    if (!easy) return fail(ErrorCode::Other, "could not create a transfer");
    CURL* c = easy.get();
    x.handle = c;

    api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once on it.
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    // A negative number would mean unlimited redirects to libcurl, hence the floor of zero.
    api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.max_redirects)));
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl require that the certificate names the host, besides the check of its chain.
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (req.stall_timeout.count() > 0) {
        // Less than one byte per second for the whole stall time ends the transfer with
        // CURLE_OPERATION_TIMEDOUT, which code_of() maps to Timeout.
        api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
    }
    // Timeouts must not raise SIGALRM in a threaded program.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // With a timeout of 30 s and a connect timeout of 10 s connecting gets 10 s; with a timeout of
    // 5 s it gets 5 s. Zero falls back to the full timeout, as libcurl would put its own default
    // in place of a zero.
    const auto connect = req.connect_timeout.count() > 0 ? std::min(req.connect_timeout, req.timeout) : req.timeout;
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    // Refused before the body when the length is announced.
    const auto announced_max = std::min<std::uint64_t>(req.max_response_bytes, std::numeric_limits<curl_off_t>::max());
    // The clamp above keeps a huge size_t from turning negative in this cast. libcurl takes zero
    // as no limit; on_body then refuses the first byte, as it does for any excess whose length was
    // not announced.
    api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(announced_max));
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &x);
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &x);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (req.cancelled) {
        // Progress reporting is off by default, and on_progress would not be called without this.
        api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        api.easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    }

    // POST, PUT and PATCH count as sending a body even when it is empty; other methods only when
    // one is given.
    const bool sends_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // NOBODY tells libcurl not to wait for the body that a HEAD response may announce but does not
    // carry. Tested first, so a body set on a HEAD request is not sent.
    if (req.method == "HEAD") {
        api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!sends_body) {
        api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Replaces only the method word, for example with DELETE; the transfer is still handled
        // like a GET.
        if (req.method != "GET") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
        // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so
        // req.body must stay unchanged until the transfer ends.
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        if (req.method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    bool has_expect = false, has_content_type = false;
    // slist_append returns the head of the list, usually the pointer already held, so list must
    // release it before taking it again or reset() would free the live list. On failure the old
    // list stays owned and is freed as usual.
    auto add = [&](const std::string& line) {
        curl_slist* next = api.slist_append(list.get(), line.c_str());
        if (!next) return false;
        list.release();
        list.reset(next);
        return true;
    };
    for (const auto& h : req.headers) {
        has_expect = has_expect || equals_ignoring_case(h.name, "Expect");
        has_content_type = has_content_type || equals_ignoring_case(h.name, "Content-Type");
        // "Name;" is curl's way to send a header with an empty value.
        if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
            return fail(ErrorCode::Other, "out of memory");
    }
    // No 100-continue round trip before bodies, and no form type the
    // caller did not ask for (curl's default for a body).
    if (!has_expect && !add("Expect:")) return fail(ErrorCode::Other, "out of memory");
    // A name with a bare colon makes libcurl leave out its own header, unlike the "Name;" form
    // above, which sends an empty one.
    if (!has_content_type && sends_body && !add("Content-Type:")) return fail(ErrorCode::Other, "out of memory");
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    const auto started = std::chrono::steady_clock::now();
    CURLcode rc = req.cancelled ? perform_cancellable(c, x) : api.easy_perform(c);
    // The notes come before the code because a stop by on_body or on_header arrives as a plain
    // write error, which code_of() would call Network.
    if (rc != CURLE_OK) {
        // Passed on as the caller's on_body made it, without the "HTTP ... failed" text around it.
        if (x.sink_error) return std::move(*x.sink_error);
        if (x.was_cancelled) return fail(ErrorCode::Unavailable, "cancelled");
        if (x.body_too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(ErrorCode::Limit,
                        "the response is larger than " + std::to_string(req.max_response_bytes) + " bytes");
        if (x.headers_too_large)
            return fail(ErrorCode::Limit, "the response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
        // libcurl leaves the buffer empty when it has no detail to add; the general text for the
        // code serves then.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
        return fail(code_of(rc), text);
    }
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    x.response.status = static_cast<int>(status);
    // Covers a streamed response without any chunk, such as a 204; after a first chunk this does
    // nothing.
    if (req.on_body) announce_head(&x);

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Taken from body_bytes rather than the body's size, since a streamed body is counted but not
    // stored.
    logging::app_log(logging::Level::Debug, kTarget, "HTTP exchange",
                     {{"request", what},
                      {"status", std::to_string(status)},
                      {"bytes", std::to_string(x.body_bytes)},
                      {"ms", std::to_string(ms.count())}});
    return std::move(x.response);
}

}  // namespace korvel::net
