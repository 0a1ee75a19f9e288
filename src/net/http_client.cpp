#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::net {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name)) return h.value;
    return std::nullopt;
}

std::string url_origin(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return "(not a URL)";
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(url.substr(0, sep)) + "://" + std::string(rest);
}

}  // namespace korvel::net
