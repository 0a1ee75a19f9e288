#pragma once
// A loopback HTTPS update feed for tests: a throw-away CA and server
// certificate made with the openssl tool, minisign key pairs made with the
// minisign tool, all inside one temporary directory that is removed at the
// end. The secret keys exist only there.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace korvel::test {

namespace fs = std::filesystem;

// Runs a command line; fails the test (and returns false) when it does
// not exit with status 0.
bool run_tool(const std::string& command_line);

// The quoting of one shell word.
std::string shell_word(const std::string& s);

struct MinisignKey {
    fs::path public_file;
    fs::path secret_file;
    std::string public_text;  // the key file's text
};

class TestFeed {
public:
    TestFeed();
    ~TestFeed();
    TestFeed(const TestFeed&) = delete;
    TestFeed& operator=(const TestFeed&) = delete;

    const fs::path& dir() const { return dir_; }
    const fs::path& ca_file() const { return ca_; }
    // Makes a key pair with the minisign tool.
    MinisignKey make_key(const std::string& name);
    // The signature file minisign writes for `file` with `trusted_comment`.
    std::string sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment);

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Handlers blocked in wait_for_release() go on once this is called
    // (the destructor calls it before stopping the server).
    void release();
    void wait_for_release();

    httplib::SSLServer& server() { return *svr_; }

private:
    fs::path dir_, ca_;
    std::unique_ptr<httplib::SSLServer> svr_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

}  // namespace korvel::test
