/*
 * Small helpers shared by the HTTP code: comparison without regard to case, header lookup, URL
 * origins for messages, percent-encoding and status texts. They hold no state of their own.
 * url_origin() opens libcurl through curl_api() and lets it do the parsing; the others work
 * without the library. None of them reports an error: a missing header is nullopt, an unusable URL
 * becomes a fixed text, and an unlisted status has an empty phrase, which status_line_text()
 * leaves out.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "net/curl_api.hpp"

namespace korvel::net {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes must be compared first, as std::equal reads as many characters from b as a has.
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 0x7f may be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A header that is present but empty gives an empty string, not nullopt. Repeated headers, such as
// a second Set-Cookie, can be reached only through the headers vector.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name)) return h.value;
    return std::nullopt;
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_loaded().url_cleanup(u); }
};

// One part of a parsed URL; empty when it has none.
std::string url_part(CURLU* u, CURLUPart part) {
    char* raw = nullptr;
    // A part the URL lacks comes back as an error code, so "no port" and a real failure both end
    // up as an empty string.
    if (curl_loaded().url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return {};
    std::string out(raw);
    // The text was allocated by libcurl and has to go back through its own free function.
    curl_loaded().free(raw);
    return out;
}

}  // namespace

// Parsed by libcurl: what it would refuse to fetch (or everything, when it
// cannot be loaded) is "(not a URL)", so no part of it reaches a message.
std::string url_origin(std::string_view url) {
    static constexpr const char* kNotUrl = "(not a URL)";
    if (!curl_api()) return kNotUrl;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_loaded().url());
    if (!u) return kNotUrl;
    // url_set needs a terminated string, which a string_view does not promise.
    const std::string text(url);
    // Any scheme: the origin of an address this program would not fetch is still named.
    if (curl_loaded().url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return kNotUrl;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    std::string host = url_part(u.get(), CURLUPART_HOST);
    if (scheme.empty() || host.empty()) return kNotUrl;
    std::string port = url_part(u.get(), CURLUPART_PORT);
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Works byte by byte, so a UTF-8 character becomes several groups: "a é" gives "a%20%C3%A9".
std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Spelled out as ranges because isalnum depends on the locale and could let other bytes
        // through.
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The high half of the byte comes first: "/" is 0x2F and gives "2", then "F". With a
            // signed char the shift could yield a negative index.
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xf]);
        }
    }
    return out;
}

// The views point at string literals, so they stay valid for the whole run. A code without a case,
// such as 306 or 599, gives an empty view.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_line_text(int status) {
    std::string out = std::to_string(status);
    // The space is added only together with a phrase: 404 gives "404 Not Found", 599 just "599".
    if (auto phrase = reason_phrase(status); !phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

}  // namespace korvel::net
