#pragma once
// A cpp-httplib server on an ephemeral 127.0.0.1 port, served from its own
// thread, for tests that need a real server to talk to.

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "test_support.hpp"

namespace korvel::test {

class LocalServer {
public:
    LocalServer() {
        port_ = svr.bind_to_any_port("127.0.0.1");
        // The socket listens from here on; connections queue until the
        // accept loop runs.
        thread_ = std::thread([this] { svr.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join
        // below would never return.
        if (!wait_until([this] { return svr.is_running(); })) ADD_FAILURE() << "the test server did not start";
    }
    ~LocalServer() {
        svr.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    httplib::Server svr;

private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace korvel::test
