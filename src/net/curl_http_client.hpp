#pragma once
// HttpClient over libcurl. One easy handle per request, so one client may
// be shared by any number of threads.

#include "net/http_client.hpp"

namespace korvel::net {

struct CurlOptions {
    // A PEM bundle of the certificate authorities to trust instead of the
    // system's (tests use their own CA); empty: the system's store.
    std::string ca_file;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlOptions options = {});
    Result<HttpResponse> send(const HttpRequest& request) override;

private:
    CurlOptions options_;
};

}  // namespace korvel::net
