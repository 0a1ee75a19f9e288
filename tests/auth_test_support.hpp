#pragma once
// Loopback ports for the sign-in tests: free ones to offer as candidates,
// and holders that keep one busy the way another program would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace korvel::test {

// A listening socket on 127.0.0.1 (or [::1]) at `port`; 0 picks one.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int ok = 0;
        int yes = 1;
        // As an ordinary server would: TIME_WAIT connections do not block it.
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (ipv6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (ok != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// `n` distinct ports that were free a moment ago, from below the kernel's
// ephemeral range, so no outgoing connection takes one before the test
// binds it.
inline std::vector<std::uint16_t> free_ports(std::size_t n) {
    std::mt19937 rng{std::random_device{}()};
    const bool ipv6 = PortHolder(0, /*ipv6=*/true).ok();
    std::vector<std::uint16_t> out;
    for (int tries = 0; out.size() < n && tries < 1000; ++tries) {
        auto port = static_cast<std::uint16_t>(20000 + rng() % 10000);
        if (std::find(out.begin(), out.end(), port) != out.end()) continue;
        PortHolder probe(port);
        PortHolder probe6(port, /*ipv6=*/true);
        // Free on both loopbacks, as the callback server wants it.
        if (probe.ok() && (probe6.ok() || !ipv6)) out.push_back(port);
    }
    return out;
}

// True when nothing accepts connections on 127.0.0.1:port.
inline bool nothing_listens(std::uint16_t port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2);
    return !cli.Get("/");
}

// What a browser gets from one request.
struct Page {
    int status = 0;
    std::string body, content_type, location;
};

inline std::optional<Page> fetch(const std::string& host, std::uint16_t port, const std::string& target,
                                 const std::string& method = "GET") {
    httplib::Client cli(host, port);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    // Sent as written, like a browser following a redirect.
    cli.set_url_encode(false);
    httplib::Result r = method == "POST" ? cli.Post(target.c_str(), "", "text/plain")
                        : method == "HEAD" ? cli.Head(target.c_str())
                                           : cli.Get(target.c_str());
    if (!r) return std::nullopt;
    return Page{r->status, r->body, r->get_header_value("Content-Type"), r->get_header_value("Location")};
}

}  // namespace korvel::test
