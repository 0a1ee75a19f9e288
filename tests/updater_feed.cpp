/*
 * Builds the HTTPS server that the updater tests download from, using the openssl and minisign
 * command-line tools. The constructor makes a temporary directory, a CA and a server certificate
 * signed by it, then binds a port and starts a listening thread; each step needs what the one
 * before it produced. Handlers that block in wait_for_release() share one flag with release(), and
 * the destructor sets it before it stops the server and joins the thread.
 */
#include "updater_feed.hpp"

#include <cstdlib>
#include <stdexcept>

#include "test_support.hpp"

namespace korvel::test {

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word opened again: it's becomes 'it'\''s'.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool run_tool(const std::string& command_line) {
    // This is the raw wait status, so on Linux a tool that exits with 1 is reported as 256.
    int rc = std::system((command_line + " >/dev/null 2>&1").c_str());
    if (rc != 0) ADD_FAILURE() << "failed (" << rc << "): " << command_line;
    return rc == 0;
}

TestFeed::TestFeed() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-feed-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ca_ = dir_ / "ca.pem";
    const std::string d = shell_word(dir_.string());
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_tool("openssl req -x509 " + ec + " -days 2 -subj '/CN=Korvel Test CA' -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run_tool("openssl req " + ec + " -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d + "/server.csr");
    write_file(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run_tool("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");

    svr_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
    if (!svr_->is_valid()) {
        ADD_FAILURE() << "the test HTTPS server could not load its certificate";
        // Returning here leaves thread_ not joinable, so the destructor skips stop and join.
        return;
    }
    // Bound before the thread starts, so port_ is set by the time url() is used.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    if (!wait_until([this] { return svr_->is_running(); })) ADD_FAILURE() << "the test server did not start";
}

TestFeed::~TestFeed() {
    release();
    if (thread_.joinable()) {
        svr_->stop();
        thread_.join();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

MinisignKey TestFeed::make_key(const std::string& name) {
    MinisignKey k{dir_ / (name + ".pub"), dir_ / (name + ".key"), {}};
    run_tool("minisign -G -W -p " + shell_word(k.public_file.string()) + " -s " + shell_word(k.secret_file.string()));
    k.public_text = read_file(k.public_file);
    return k;
}

std::string TestFeed::sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment) {
    fs::path sig = file.string() + ".minisig";
    // Tests sign the same file again with another key or comment; an old signature must not be
    // read back as the new one.
    fs::remove(sig);
    run_tool("minisign -S -s " + shell_word(key.secret_file.string()) + " -m " + shell_word(file.string()) + " -x " +
             shell_word(sig.string()) + " -t " + shell_word(trusted_comment) + " </dev/null");
    return read_file(sig);
}

void TestFeed::release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
}

void TestFeed::wait_for_release() {
    std::unique_lock lock(mu_);
    // Bounded, so a test that forgets to release cannot hang the server.
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
}

}  // namespace korvel::test
