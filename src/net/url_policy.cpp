/*
 * Decides whether a URL may receive credentials, and masks a credential in text.
 * check_credential_url() has libcurl split the URL, then accepts https to any host and http to a
 * loopback host; everything else is an error, including a library that cannot be opened.
 * redact_credential() is plain string work and does not need the library.
 */
#include "net/url_policy.hpp"


#include <memory>
#include <string>

#include "net/curl_api.hpp"
#include "net/http_client.hpp"

namespace korvel::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_loaded().url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* p) const { curl_loaded().free(p); }
};

// Takes a copy so that it can lower the case in place.
bool is_loopback(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form; curl has normalised other IPv4 spellings.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

}  // namespace

Status check_credential_url(std::string_view url) {
    if (const auto& lib = curl_api(); !lib) return err(ErrorCode::Unavailable, lib.error());
    std::unique_ptr<CURLU, UrlDeleter> u(curl_loaded().url());
    if (!u) return err(ErrorCode::Other, "out of memory");
    const std::string text(url);
    // No flags, so libcurl neither guesses a scheme nor accepts one it does not support:
    // "example.com/x" fails here.
    if (curl_loaded().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return err(ErrorCode::InvalidInput, "the server URL is not a valid absolute URL");
    char* raw = nullptr;
    if (curl_loaded().url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || !raw)
        return err(ErrorCode::InvalidInput, "the server URL has no scheme");
    std::unique_ptr<char, TextDeleter> scheme(raw);
    // The old pointer now belongs to scheme; cleared so that a failed call below cannot leave it
    // to be owned twice.
    raw = nullptr;
    if (curl_loaded().url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw)
        return err(ErrorCode::InvalidInput, "the server URL has no host");
    std::unique_ptr<char, TextDeleter> host(raw);
    if (equals_ignoring_case(scheme.get(), "https")) return {};
    if (equals_ignoring_case(scheme.get(), "http") && is_loopback(host.get())) return {};
    return err(ErrorCode::InvalidInput,
               "the account key is only sent over https (plain http only to this machine), not to " + url_origin(url));
}

std::string redact_credential(std::string text, std::string_view key) {
    // An empty key is found at every position, and the loop below would never end.
    if (key.empty()) return text;
    static constexpr std::string_view mark = "[redacted]";
    // The search goes on behind the inserted mark, so a key such as "red" is not found again
    // inside "[redacted]".
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + mark.size()))
        text.replace(at, key.size(), mark);
    return text;
}

}  // namespace korvel::net
