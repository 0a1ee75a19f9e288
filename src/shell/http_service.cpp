/*
 * Carries a page's HTTP requests from argument checks to the encoded response body. fetch checks
 * the arguments and stores a request under a new rid, send runs the exchange and stores the
 * answer's body, and read_body hands that body out and drops the entry. The entries sit in one map
 * guarded by mu_, and their state moves from Created through Sending to Answered, which fixes the
 * order of the calls. The lock is not held during network traffic, so cancel can remove an entry
 * while send is waiting; a shared flag tells send about it.
 */
#include "shell/http_service.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>

#include "net/curl_api.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace korvel::shell {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { net::curl_loaded().url_cleanup(u); }
};
struct CurlText {
    char* p = nullptr;
    ~CurlText() { net::curl_loaded().free(p); }
};

// Reads `next` (absolute, or relative to `base` when given) the way libcurl
// will when it sends it.
Result<std::string> resolve_url(const std::string* base, const std::string& next) {
    // Checked before the first use of curl_loaded(), so a library that could not be loaded becomes
    // an Unavailable error.
    if (const auto& lib = net::curl_api(); !lib) return err(ErrorCode::Unavailable, lib.error());
    std::unique_ptr<CURLU, UrlDeleter> u(net::curl_loaded().url());
    if (!u) return err("Out of memory");
    // With a URL already in the handle, libcurl resolves a relative one against it: base path /a/b
    // and next "c" give /a/c.
    if (base && net::curl_loaded().url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
        return err(ErrorCode::InvalidInput, "Invalid url: " + *base);
    // c_str() ends at the first NUL, so without this test libcurl would read a shorter address
    // than the one given.
    if (next.find('\0') != std::string::npos || net::curl_loaded().url_set(u.get(), CURLUPART_URL, next.c_str(), 0) != CURLUE_OK)
        return err(ErrorCode::InvalidInput, "Invalid url: " + next);
    CurlText scheme, out;
    // Tested after resolving, so a redirect's target has to be http or https as well.
    if (net::curl_loaded().url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p ||
        (std::string_view(scheme.p) != "https" && std::string_view(scheme.p) != "http"))
        return err(ErrorCode::InvalidInput, "Invalid url: " + next + ": only http and https are fetched");
    if (net::curl_loaded().url_get(u.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK || !out.p)
        return err(ErrorCode::InvalidInput, "Invalid url: " + next);
    return std::string(out.p);
}

// Accepts visible ASCII without separators, as HTTP requires of methods and header names: "X-Id"
// passes, while "X Id", "X:Id" and the empty string fail.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

// Framing and routing are the client's: a page's value would desynchronise
// the connection or send the request elsewhere than its address says.
bool client_owned_header(std::string_view name) {
    for (std::string_view h : {"host", "content-length", "transfer-encoding", "connection", "upgrade", "te",
                               "keep-alive", "proxy-connection", "expect"})
        if (net::equals_ignoring_case(name, h)) return true;
    return false;
}

// Other 3xx codes, such as 304, count as final answers.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string unknown_rid(std::uint64_t rid) {
    return "Request " + std::to_string(rid) + " not found: it was never made, or is finished or cancelled";
}

}  // namespace

std::string scope_refusal(const std::string& url) { return "url not allowed on the configured scope: " + url; }

Result<std::string> normalized_url(const std::string& url) { return resolve_url(nullptr, url); }

FetchService::FetchService(std::shared_ptr<net::HttpClient> client, FetchLimits limits)
    : client_(std::move(client)), limits_(limits) {}

// Sends nothing: it checks the arguments, stores the request and returns its rid. An optional
// argument that is null counts as absent. The lock is taken after the checks, so a refused call
// leaves the map and the rid counter untouched.
Result<ojson> FetchService::fetch(const ojson& args, const ScopeLists& scope) {
    auto u = args.find("url");
    if (u == args.end() || !u->is_string()) return err("invalid args for command fetch: expected `url` (text)");
    const std::string& given = u->get_ref<const std::string&>();
    // The scope judges the address as it will be sent, not as written.
    auto url = normalized_url(given);
    // An address that cannot be parsed is refused with the same text as one outside the scope, and
    // the text quotes what the page wrote.
    if (!url || !url_in_scope(scope, *url)) return err(scope_refusal(given));

    Request req;
    req.url = *url;
    // Kept with the request because send must judge redirect targets by the same lists later.
    req.scope = scope;
    req.method = "GET";
    if (auto m = args.find("method"); m != args.end() && !m->is_null()) {
        if (!m->is_string() || !is_token(m->get_ref<const std::string&>()))
            return err("invalid args for command fetch: `method` must be an HTTP method name");
        req.method = m->get<std::string>();
    }
    if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
        if (!h->is_array()) return err("invalid args for command fetch: `headers` must be a list of [name, value]");
        if (h->size() > limits_.max_headers)
            return err("invalid args for command fetch: more than " + std::to_string(limits_.max_headers) + " headers");
        std::size_t bytes = 0;
        for (const auto& pair : *h) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return err("invalid args for command fetch: `headers` must be a list of [name, value]");
            const auto& name = pair[0].get_ref<const std::string&>();
            const auto& value = pair[1].get_ref<const std::string&>();
            if (!is_token(name)) return err("invalid header name " + dump_compact(ojson(name)));
            // The length 3 is needed: built from the plain literal, the view would end before the
            // NUL and the search would miss that character.
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return err("invalid value of header " + name + ": it holds CR, LF or NUL");
            if (client_owned_header(name)) return err("header " + name + " is set by the client, not the page");
            // The sum runs over names and values of the whole list, so many small headers reach
            // the limit as one large header does.
            bytes += name.size() + value.size();
            if (bytes > limits_.max_header_bytes)
                return err("invalid args for command fetch: the headers exceed " +
                           std::to_string(limits_.max_header_bytes) + " bytes");
            req.headers.push_back({name, value});
        }
    }
    if (auto b = args.find("body"); b != args.end() && !b->is_null()) {
        if (!b->is_string()) return err("invalid args for command fetch: `body` must be text or null");
        if (b->get_ref<const std::string&>().size() > limits_.max_request_body_bytes)
            return err("invalid args for command fetch: the body exceeds " +
                       std::to_string(limits_.max_request_body_bytes) + " bytes");
        req.body = b->get<std::string>();
    }

    std::lock_guard lk(mu_);
    // Answered requests whose body was not read still count here; read_body and cancel free a
    // place.
    if (requests_.size() >= limits_.max_live)
        return err(ErrorCode::Limit, "Too many requests: " + std::to_string(limits_.max_live) +
                                         " are open; read or cancel one first");
    // Counts up from 1 and is not reset, so an old rid does not come to mean a newer request, and
    // 0 stays free as an invalid value.
    std::uint64_t rid = next_rid_++;
    requests_.emplace(rid, std::move(req));
    ojson out = ojson::object();
    out["rid"] = rid;
    return out;
}

// The JSON type must be unsigned, so -1, 1.5 and "1" are refused, and 0 is refused by value.
Result<std::uint64_t> FetchService::rid_of(const ojson& args, const char* command) const {
    auto r = args.find("rid");
    if (r == args.end() || !r->is_number_unsigned() || r->get<std::uint64_t>() == 0)
        return err(std::string("invalid args for command ") + command + ": expected `rid` (positive integer)");
    return r->get<std::uint64_t>();
}

// Blocks until the exchange ends. It copies what it needs out of the entry under the lock, talks
// to the network without it, then locks again to store the answer. Since the entry may vanish in
// between, no reference into the map is kept across the exchange.
Result<ojson> FetchService::send(const ojson& args) {
    auto rid = rid_of(args, "fetch_send");
    if (!rid) return std::move(rid).take_error();
    std::string method, url, body;
    net::HttpHeaders headers;
    ScopeLists scope;
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::lock_guard lk(mu_);
        auto it = requests_.find(*rid);
        if (it == requests_.end()) return err(unknown_rid(*rid));
        Request& r = it->second;
        if (r.state != State::Created) return err("Request " + std::to_string(*rid) + " was sent already");
        // Set under the same lock as the test above, so of two sends for one rid just one goes
        // ahead.
        r.state = State::Sending;
        method = r.method;
        url = r.url;
        headers = r.headers;
        // Moved, as a request is sent from its entry once; the local copy serves later hops.
        body = std::move(r.body);
        scope = r.scope;
        // Shared ownership keeps the flag alive after cancel has erased the entry.
        cancelled = r.cancelled;
    }
    // Whatever ends the exchange but an answer forgets the request.
    auto forget = [&](Error e) -> Error {
        std::lock_guard lk(mu_);
        if (auto it = requests_.find(*rid); it != requests_.end() && it->second.cancelled == cancelled)
            requests_.erase(it);
        // A cancelled transfer also comes back from the client as a failure; the page is told of
        // the cancellation rather than of that error.
        if (cancelled->load()) return err("Request " + std::to_string(*rid) + " was cancelled");
        return e;
    };

    const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
    net::HttpResponse resp;
    for (int hops = 0;; ++hops) {
        // Each hop gets what is left of one deadline: with a 30 s limit and 12 s spent on the
        // first hop, the second has 18 s. Less than a millisecond rounds down to 0 and counts as
        // timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return forget(err(ErrorCode::Timeout, "Request timed out"));
        net::HttpRequest req;
        req.method = method;
        req.url = url;
        req.headers = headers;
        // Copied, not moved, because a 307 or 308 sends the same body again.
        req.body = body;
        req.timeout = left;
        req.max_response_bytes = limits_.max_response_bytes;
        // The client must hand redirects back, or the scope test below would be skipped for them.
        req.follow_redirects = false;
        req.cancelled = [cancelled] { return cancelled->load(); };
        auto got = client_->send(req);
        if (!got) return forget(std::move(got).take_error());
        resp = std::move(got).value();
        auto location = resp.header("Location");
        if (!is_redirect(resp.status) || !location) break;
        // With a limit of 5, hops 0 to 4 may redirect; a redirect answer to the sixth request
        // (hops is 5) is an error.
        if (hops >= limits_.max_redirects)
            return forget(err(ErrorCode::Limit, "Too many redirects (more than " +
                                                    std::to_string(limits_.max_redirects) + ")"));
        // Resolved against the address of this hop, not the first one, so a chain of relative
        // locations works.
        auto next = resolve_url(&url, *location);
        if (!next) return forget(std::move(next).take_error());
        if (!url_in_scope(scope, *next)) return forget(err(scope_refusal(*next)));
        // As browsers do: 303, and 301/302 after a POST, go on as GET.
        if ((resp.status == 303 && method != "HEAD") || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
            // 307 and 308 do not come here and repeat the method and body unchanged.
            method = "GET";
            body.clear();
            // Content-Type described the body that was just dropped.
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const net::HttpHeader& h) {
                                             return net::equals_ignoring_case(h.name, "Content-Type");
                                         }),
                          headers.end());
        }
        url = std::move(*next);
    }

    ojson head = ojson::object();
    head["status"] = resp.status;
    head["statusText"] = std::string(net::reason_phrase(resp.status));
    head["url"] = url;
    ojson list = ojson::array();
    // Header bytes need not be UTF-8, but JSON text must be; nlohmann's default dump throws on
    // invalid bytes.
    for (const auto& h : resp.headers) list.push_back(ojson::array({to_valid_utf8(h.name), to_valid_utf8(h.value)}));
    head["headers"] = std::move(list);
    head["rid"] = *rid;

    std::lock_guard lk(mu_);
    auto it = requests_.find(*rid);
    // A cancel may arrive after the last network check, so the entry and the flag are tested again
    // before the answer is stored.
    if (it == requests_.end() || it->second.cancelled != cancelled || cancelled->load()) {
        if (it != requests_.end() && it->second.cancelled == cancelled) requests_.erase(it);
        return err("Request " + std::to_string(*rid) + " was cancelled");
    }
    it->second.state = State::Answered;
    it->second.response_body = std::move(resp.body);
    return head;
}

// Works once per request: the entry goes with the body, so a second call gets the "not found"
// error.
Result<ojson> FetchService::read_body(const ojson& args) {
    auto rid = rid_of(args, "fetch_read_body");
    if (!rid) return std::move(rid).take_error();
    std::string body;
    {
        std::lock_guard lk(mu_);
        auto it = requests_.find(*rid);
        if (it == requests_.end()) return err(unknown_rid(*rid));
        if (it->second.state != State::Answered)
            return err("Request " + std::to_string(*rid) + " has no response yet: send it first");
        // Moved out under the lock and encoded after it is released, so a large body does not hold
        // up other calls.
        body = std::move(it->second.response_body);
        requests_.erase(it);
    }
    return ojson(base64_encode(body));
}

Result<ojson> FetchService::cancel(const ojson& args) {
    auto rid = rid_of(args, "fetch_cancel");
    if (!rid) return std::move(rid).take_error();
    std::lock_guard lk(mu_);
    auto it = requests_.find(*rid);
    if (it == requests_.end()) return err(unknown_rid(*rid));
    // The flag stops a send under way, which holds its own reference. A request in another state
    // has nothing running and is just dropped.
    it->second.cancelled->store(true);
    requests_.erase(it);
    return ojson(nullptr);
}

void FetchService::cancel_all() {
    std::lock_guard lk(mu_);
    // Flags are set before the entries go, because afterwards the map no longer leads to them.
    for (auto& [_, r] : requests_) r.cancelled->store(true);
    requests_.clear();
}

std::size_t FetchService::live() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

}  // namespace korvel::shell
