#pragma once
// HttpClient over libcurl. One easy handle per request, so one client may
// be shared by any number of threads.

#include "net/http_client.hpp"

namespace korvel::net {

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    Result<HttpResponse> send(const HttpRequest& request) override;
};

}  // namespace korvel::net
