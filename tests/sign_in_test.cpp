// Sign-in and sign-out as the interface runs them: a stub xdg-open first on
// PATH records the address it is given, the test plays the browser, and a
// fake account server on 127.0.0.1 answers the sign-in page and the session
// check.

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "commands/auth_commands.hpp"
#include "commands/dispatcher.hpp"
#include "database_test_support.hpp"
#include "local_http_server.hpp"
#include "logging.hpp"
#include "fake_http_client.hpp"
#include "net/http_client.hpp"
#include "net/url_policy.hpp"
#include "test_support.hpp"
#include "upload_queue/queue.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// The key the fake account server hands over unless a test changes the callback. As a distinctive
// text it can be searched for in logs and errors.
const std::string kKey = "sk-live-7f3c9a21e0";

struct Address {
    std::string host;
    std::uint16_t port = 0;
    std::string target;  // path and query
};

Address split_url(const std::string& url) {
    std::smatch m;
    static const std::regex re(R"(http://([^/:]+):(\d+)(.*))");
    if (!std::regex_match(url, m, re)) {
        ADD_FAILURE() << "not an http address: " << url;
        return {};
    }
    return {m[1], static_cast<std::uint16_t>(std::stoi(m[2])), m[3]};
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions. If stat failed, the zeroed
    // struct gives 0, which does not pass for 0600.
    return st.st_mode & 0777;
}

// Runs login_command in-process against a fake account server. start_login puts the command on a
// thread, since it blocks until the callback arrives; opened gives the address the stub opener
// recorded; browse follows it to the callback; finish joins the thread and returns the command's
// result. Each start_login needs its finish before the next one, because assigning to a joinable
// std::thread ends the program. mu guards what the server's threads and the test share.
class SignInRig {
public:
    TempHome home;
    LocalServer account;
    // Candidates for the callback server in order of preference: the second is used when the first
    // is taken.
    std::vector<std::uint16_t> ports = free_ports(2);
    std::shared_ptr<commands::AppState> state = std::make_shared<commands::AppState>(events::EventBus(16));
    std::shared_ptr<RecordingEmitter> window = std::make_shared<RecordingEmitter>();
    commands::Dispatcher dispatcher{state, window};

    // What the fake account server does and saw.
    std::mutex mu;
    // Appended to the redirect address as its query. The plus sign stands for a space, so the
    // stored tenant name is Acme Corp.
    std::string callback_query = "?key=" + kKey + "&tenant_id=tenant-1&tenant_name=Acme+Corp";
    int session_status = 200;
    std::string session_body = R"({"user":{"username":"ada","name":"Ada L","avatarUrl":"https://img/ada.png","id":7}})";
    std::vector<std::string> authorizations, redirect_uris;
    // Runs as the session check arrives, outside the lock.
    std::function<void()> on_session_check;

    SignInRig() {
        const char* path = std::getenv("PATH");
        // PATH may be unset, and a std::string must not be built from a null pointer.
        old_path_ = path ? path : "";
        fs::create_directories(bin());
        stub_opener(0);
        // The stub's directory goes first, so a lookup finds it before an opener installed on the
        // machine.
        setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
        commands::SignIns::Settings s;
        s.server.ports = ports;
        // Short pauses keep the tests quick. The 20 seconds below bound the wait for a callback
        // that does not come, so finish cannot hang for long.
        s.server.delivery_delay = 20ms;
        s.server.shutdown_pause = 0ms;
        s.callback_wait = 20s;
        state->sign_ins->set_settings(s);

        account.svr.Get("/auth/desktop", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            redirect_uris.push_back(req.get_param_value("redirect_uri"));
            res.status = 302;
            res.set_header("Location", redirect_uris.back() + callback_query);
        });
        account.svr.Get("/auth/session", [this](const httplib::Request& req, httplib::Response& res) {
            // The hook may block for as long as a test wants; with mu held it would also block
            // seen_authorizations.
            if (on_session_check) on_session_check();
            std::lock_guard lk(mu);
            authorizations.push_back(req.get_header_value("Authorization"));
            res.status = session_status;
            res.set_content(session_body, "application/json");
        });
    }
    // A test that stops at a failed assertion may leave the command running. Destroying a joinable
    // thread would end the program, so it is joined first. PATH is restored afterwards, because
    // the command may still be looking for the opener.
    ~SignInRig() {
        if (login_.joinable()) login_.join();
        setenv("PATH", old_path_.c_str(), 1);
    }

    fs::path bin() const { return home.path() / "bin"; }
    fs::path opened_file() const { return home.path() / "opened.txt"; }
    fs::path config_file() const { return home.korvel() / "config.json"; }
    std::string base() const { return account.url(""); }

    // The stub records its argument and exits with `status`.
    void stub_opener(int status) {
        fs::path p = bin() / "xdg-open";
        // Appending gives one line per launch across the sign-ins of a test, which is what opened
        // counts.
        std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\nexit " << status
                         << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }

    void start_login(const std::string& server_url) {
        login_ = std::thread([this, server_url] {
            ojson args = ojson::object();
            args["serverUrl"] = server_url;
            // The command runs without mu held: its session check is answered by a handler that
            // takes mu, so holding it here would block both.
            auto r = dispatcher.run(*commands::Dispatcher::find("login_command"), args);
            std::lock_guard lk(mu);
            result_ = std::move(r);
        });
    }
    Result<ojson> finish() {
        // Call this once per start_login, as joining a thread that is already joined throws. After
        // the join result_ is set.
        login_.join();
        std::lock_guard lk(mu);
        return *result_;
    }
    Result<ojson> cancel() { return dispatcher.run(*commands::Dispatcher::find("cancel_login_command"), ojson::object()); }
    Result<ojson> logout() { return dispatcher.run(*commands::Dispatcher::find("logout_command"), ojson::object()); }

    // The n-th address the opener was started with.
    std::string opened(std::size_t n = 1) {
        // n counts from 1 over the whole test, so the second sign-in's address is opened(2). The
        // opener is another process, hence the wait; if the line does not come, a failure is
        // recorded and an empty string returned.
        EXPECT_TRUE(wait_until([&] { return read_lines(opened_file()).size() >= n; })) << "xdg-open was not run";
        auto lines = read_lines(opened_file());
        return lines.size() >= n ? lines[n - 1] : std::string();
    }

    // Plays the browser on the sign-in page: follows its redirect to the
    // local callback and returns that address and the page shown there.
    std::pair<Address, std::optional<Page>> browse(const std::string& auth_url) {
        auto a = split_url(auth_url);
        // The 302 itself comes back here, so the redirect can be checked before it is followed. An
        // unexpected answer gives an empty Address and no page.
        auto sign_in_page = fetch(a.host, a.port, a.target);
        if (!sign_in_page || sign_in_page->status != 302) {
            ADD_FAILURE() << "the sign-in page did not redirect";
            return {};
        }
        auto cb = split_url(sign_in_page->location);
        // The page is empty when nothing answers at the callback address, so callers check it
        // before use.
        return {cb, fetch(cb.host, cb.port, cb.target)};
    }

    std::vector<std::string> seen_authorizations() {
        std::lock_guard lk(mu);
        return authorizations;
    }

private:
    std::string old_path_;
    std::thread login_;
    std::optional<Result<ojson>> result_;
};

// Reads the account from disk, so it shows what was saved and not a copy in memory. A failed load
// is recorded and gives an empty config.
KorvelConfig stored_config() {
    auto c = config::load_config();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : KorvelConfig{};
}

// An account that was there before. Tests put it in place and compare with it later to show that a
// failed or cancelled sign-in changed nothing.
KorvelConfig some_account() {
    KorvelConfig c;
    c.apiKey = "old-key";
    c.serverUrl = "https://old";
    c.username = "old";
    c.tenantId = "t0";
    return c;
}

// A headless host with an opener first on PATH that records its address in
// opened.txt, and callback ports of the test's own, so the test needs none of
// the standard ones free.
struct HeadlessSignIn {
    TempHome home;
    std::vector<std::uint16_t> ports = free_ports(2);
    // The order of these members matters: env is called while h is being built and reads home and
    // ports. It also writes the stub, which has to be on disk before the host looks for it.
    Headless h{home.path(), env()};

    std::map<std::string, std::string> env() {
        fs::create_directories(home.path() / "bin");
        fs::path stub = home.path() / "bin" / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
        fs::permissions(stub, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        std::string list;
        // Joins the ports with commas: 4001 and 4002 give 4001,4002, with no comma before the
        // first.
        for (auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
        return {{"PATH", (home.path() / "bin").string() + ":" + (path ? path : "")}, {auth_server::kCallbackPortsEnv, list}};
    }
    fs::path opened_file() const { return home.path() / "opened.txt"; }

    // Sends login_command as id 1 and waits for the browser to be opened.
    void start_login() {
        // A failed ASSERT returns only from this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(ports.size(), 2u);
        // The account address needs no server behind it: the stub only records the page's address,
        // and the tests end the sign-in before a callback comes.
        h.send_raw(R"({"id":1,"cmd":"login_command","args":{"serverUrl":"http://127.0.0.1:9"}})");
        ASSERT_TRUE(wait_until([&] { return !read_lines(opened_file()).empty(); }));
    }
};

}  // namespace

TEST(SignIn, ThroughTheBrowserStoresTheAccountAndKeepsTheKeySecret) {
    // Set before init_logging, so that the debug lines are in the log that is searched for the
    // key.
    setenv(logging::kFilterEnv, "debug", 1);
    SignInRig rig;
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    // A server that echoes the key must not get it into a log.
    rig.session_body = R"({"user":{"username":"ada","name":"Ada L","avatarUrl":"https://img/ada.png"},"echo":")" + kKey + "\"}";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    rig.start_login(rig.base());
    const std::string auth_url = rig.opened();
    const std::string prefix = rig.base() + "/auth/desktop?redirect_uri=";
    ASSERT_EQ(auth_url.rfind(prefix, 0), 0u) << auth_url;
    auto [callback, page] = rig.browse(auth_url);
    auto result = rig.finish();
    // Both captures end before the result is checked, so the message of a failed assertion gets
    // out.
    std::string out = testing::internal::GetCapturedStdout();
    std::string errs = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());

    // The page was sent to the local callback on the first candidate, by
    // name "localhost", with a nonce in the path.
    EXPECT_EQ(callback.host, "localhost");
    EXPECT_EQ(callback.port, rig.ports[0]);
    ASSERT_EQ(rig.redirect_uris.size(), 1u);
    const std::string cb_url = rig.redirect_uris[0];
    EXPECT_TRUE(std::regex_match(cb_url, std::regex("http://localhost:" + std::to_string(rig.ports[0]) + "/callback/[0-9a-f]{64}")))
        << cb_url;
    // The callback address travels as a single query value, so its colons and slashes are
    // percent-encoded.
    EXPECT_EQ(auth_url, prefix + net::percent_encode(cb_url));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Authentication successful! Closing..."), std::string::npos);

    // Verified with the key from the callback, then stored and handed over.
    EXPECT_EQ(rig.seen_authorizations(), std::vector<std::string>{"Bearer " + kKey});
    KorvelConfig want;
    want.apiKey = kKey;
    want.serverUrl = rig.base();
    want.username = "ada";
    want.name = "Ada L";
    want.avatarUrl = "https://img/ada.png";
    want.tenantId = "tenant-1";
    want.tenantName = "Acme Corp";
    EXPECT_EQ(stored_config(), want);
    // The file holds the key, so only its owner may read or write it.
    EXPECT_EQ(mode_of(rig.config_file()), 0600u);
    // The queue must have the same account as the file, or uploads would go on with the earlier
    // one.
    EXPECT_EQ(rig.state->upload_queue->config(), want);
    // Looks for stray files next to config.json, such as a temporary one from saving; directories
    // such as logs are allowed.
    for (const auto& e : fs::directory_iterator(rig.home.korvel()))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == "config.json") << "left behind: " << e.path();

    // The callback server is gone once the command has answered.
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    logging::flush_app_log();
    const std::string app_log = read_file(rig.home.korvel() / "logs" / "app.log");
    // These lines have to be there for the search below to mean anything: an empty log would
    // contain no key either.
    EXPECT_NE(app_log.find("Session verification response"), std::string::npos) << "debug lines are on";
    EXPECT_NE(app_log.find("Upload queue configuration updated"), std::string::npos);
    // The address's nonce would let a page hand over a key of its own.
    const std::string nonce = cb_url.substr(cb_url.rfind('/') + 1);
    EXPECT_NE(app_log.find("Authentication server started"), std::string::npos);
    for (const std::string* where : std::initializer_list<const std::string*>{&out, &errs, &app_log}) {
        EXPECT_EQ(where->find(kKey), std::string::npos) << *where;
        EXPECT_EQ(where->find(nonce), std::string::npos) << *where;
    }
    EXPECT_TRUE(out.empty()) << "nothing on standard output: " << out;
}

TEST(SignIn, AFailedVerificationStoresNothing) {
    struct Case {
        int status;
        std::string body, error;
    };
    // The 401 body repeats the key, which must come out as [redacted]. Where the expected text
    // stops after the common prefix, the wording that follows is left open. The last case gives
    // username twice, which is an error and not a choice between a and b.
    const std::vector<Case> cases = {
        {401, "no such key " + kKey,
         "Failed to verify credentials: Session verification failed with status: 401 Unauthorized - no such key [redacted]"},
        {500, "", "Failed to verify credentials: Session verification failed with status: 500 Internal Server Error - "},
        {200, R"({"user":{"name":"x"}})", "Failed to verify credentials: missing field `username`"},
        {200, R"({"account":{}})", "Failed to verify credentials: missing field `user`"},
        {200, R"({"user":{"username":7}})", "Failed to verify credentials: invalid type for `username`: an integer, expected a string"},
        {200, "not json", "Failed to verify credentials: "},
        {200, R"({"user":{"username":"a","username":"b"}})", "Failed to verify credentials: "},
    };
    SignInRig rig;
    ASSERT_TRUE(config::save_config(some_account()));
    // The old account is both on disk and in the queue, so each copy can be checked for change.
    rig.state->upload_queue->set_config(some_account());
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Status and body are set while no sign-in is running, so no handler reads them at the
        // same time.
        rig.session_status = c.status;
        rig.session_body = c.body;
        rig.start_login(rig.base());
        // The opener's record grows by one line per case, so n moves along with it.
        auto [cb, page] = rig.browse(rig.opened(++n));
        auto r = rig.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        // The common prefix has 30 characters and something has to follow it. This matters for the
        // cases that expect no more than the prefix.
        EXPECT_GT(r.error().size(), std::string("Failed to verify credentials: ").size());
        EXPECT_EQ(r.error().find(kKey), std::string::npos);
        // The browser was told it worked before the check; nothing changed.
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(stored_config(), some_account());
        EXPECT_EQ(rig.state->upload_queue->config(), some_account());
        // The callback server has to go away after a failure too, or the next case would find its
        // port taken.
        EXPECT_TRUE(nothing_listens(cb.port));
    }

    // Without name and avatar the account is stored without them.
    rig.session_status = 200;
    // name is null and avatarUrl is left out; both count as absent, and neither is an error.
    rig.session_body = R"({"user":{"username":"bo","name":null}})";
    rig.start_login(rig.base());
    rig.browse(rig.opened(++n));
    ASSERT_TRUE(rig.finish());
    auto stored = stored_config();
    EXPECT_EQ(stored.username, "bo");
    EXPECT_FALSE(stored.name);
    EXPECT_FALSE(stored.avatarUrl);
}

TEST(SignIn, ACallbackWithAnErrorOrMissingValuesFailsIt) {
    struct Case {
        std::string query, error, page_text;
    };
    // An error wins even when the key and both tenant values are there. The second query lacks
    // tenant_name. The third decodes to the word no inside bold tags: the command's error keeps
    // the tags as they are, while the page escapes them so that the browser shows them as text.
    const std::vector<Case> cases = {
        {"?error=access_denied&key=k&tenant_id=t&tenant_name=n", "Authentication failed: access_denied",
         "Authentication failed: access_denied"},
        {"?key=k&tenant_id=t", "Authentication failed: Missing required parameters",
         "Authentication failed: Missing required parameters"},
        {"?error=%3Cb%3Eno%3C%2Fb%3E", "Authentication failed: <b>no</b>", "Authentication failed: &lt;b&gt;no&lt;/b&gt;"},
    };
    SignInRig rig;
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        rig.callback_query = c.query;
        rig.start_login(rig.base());
        auto [cb, page] = rig.browse(rig.opened(++n));
        auto r = rig.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find(c.page_text), std::string::npos) << page->body;
    }
    EXPECT_TRUE(rig.seen_authorizations().empty()) << "nothing was verified";
    EXPECT_FALSE(fs::exists(rig.config_file()));
}

TEST(SignIn, ForgedStaleAndSecondCallbacksAreRefused) {
    SignInRig rig;
    rig.start_login(rig.base());
    // The first sign-in is completed to get a real callback path that is no longer valid.
    auto [first_cb, first_page] = rig.browse(rig.opened(1));
    ASSERT_TRUE(rig.finish());
    // Keeps what stands before the question mark: /callback/ab?key=k gives /callback/ab.
    const std::string stale_path = first_cb.target.substr(0, first_cb.target.find('?'));

    // A second sign-in; the forgeries know the route and the last address.
    rig.callback_query = "?key=second-key&tenant_id=tenant-2&tenant_name=Two";
    rig.start_login(rig.base());
    const std::string auth_url = rig.opened(2);
    const auto port = rig.ports[0];
    const std::string evil = "?key=evil&tenant_id=evil&tenant_name=evil";
    // The forms are a used nonce, no nonce and an empty one, sent to the port where the second
    // sign-in is waiting.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", stale_path + evil}, {"GET", "/callback" + evil}, {"GET", "/callback/" + evil}}) {
        SCOPED_TRACE(target);
        auto page = fetch("localhost", port, target, method);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400);
        EXPECT_NE(page->body.find("Authentication request error"), std::string::npos);
    }
    // The genuine callback still works after the refusals, so a refused request neither ends the
    // sign-in nor uses up its nonce.
    auto [cb, page] = rig.browse(auth_url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(cb.target.substr(0, cb.target.find('?')), stale_path) << "a fresh nonce per sign-in";
    // The same address again, as a page that saw it could send it.
    const std::string path = cb.target.substr(0, cb.target.find('?'));
    // The server shuts down soon after the first valid callback, so a 400 and no answer are both
    // right. What must not happen is that evil replaces the values already received.
    auto replay = fetch("localhost", cb.port, path + evil);
    if (replay) {
        EXPECT_EQ(replay->status, 400);
    }  // else already shut down
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(stored_config().apiKey, "second-key");
    EXPECT_EQ(stored_config().tenantId, "tenant-2");
}

TEST(SignIn, TimesOutAndShutsItsServerDown) {
    SignInRig rig;
    auto s = rig.state->sign_ins->settings();
    // Shortened for the test; the message has a fixed text and goes on naming five minutes.
    s.callback_wait = 200ms;
    rig.state->sign_ins->set_settings(s);
    // A trailing slash is kept: the page address gets a doubled one.
    rig.start_login(rig.base() + "/");
    const std::string auth_url = rig.opened();
    auto r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authentication timed out after 5 minutes. Please try again.");
    // The given base ends in a slash and the page's path starts with one, hence the two in a row.
    EXPECT_EQ(auth_url.rfind(rig.base() + "//auth/desktop?redirect_uri=http%3A%2F%2Flocalhost%3A", 0), 0u) << auth_url;
    EXPECT_TRUE(nothing_listens(rig.ports[0]));
    EXPECT_FALSE(fs::exists(rig.config_file()));
}

TEST(SignIn, TheKeyGoesOnlyWhereUploadsMaySendIt) {
    SignInRig rig;
    auto settings = rig.state->sign_ins->settings();
    settings.callback_wait = 50ms;  // an accepted address gets as far as the wait
    rig.state->sign_ins->set_settings(settings);
    const std::string port = std::to_string(rig.account.port());
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://accounts.example.invalid", true},
        {"HTTPS://accounts.example.invalid/base", true},
        {rig.base(), true},
        {"http://localhost:" + port, true},
        {"http://[::1]:" + port, true},
        {"http://127.4.5.6:9", true},
        {"http://192.0.2.2:31600", false},
        {"HTTP://192.0.2.2:31600", false},
        {"http://accounts.example.com", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://127.0.0.1@evil.example", false},
        {"http://[::2]:8080", false},
        {"ftp://127.0.0.1", false},
        {"file:///tmp/accounts", false},
        {"ws://localhost:" + port, false},
        {"accounts.example.com", false},
        {"", false},
    };
    // Counts accepted cases alone, since a refused one must not reach the opener.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The very rule uploads follow, not a look-alike.
        ASSERT_EQ(net::check_credential_url(c.url).ok(), c.accepted);
        rig.start_login(c.url);
        auto r = rig.finish();
        ASSERT_FALSE(r);
        if (c.accepted) {
            EXPECT_EQ(r.error(), "Authentication timed out after 5 minutes. Please try again.");
            // The address keeps the spelling it was given in, so HTTPS in capitals stays as it is.
            EXPECT_EQ(rig.opened(++opened).rfind(c.url + "/auth/desktop?redirect_uri=", 0), 0u);
        } else {
            EXPECT_EQ(r.error(), "Cannot sign in: " + net::check_credential_url(c.url).error());
            EXPECT_EQ(read_lines(rig.opened_file()).size(), opened) << "no browser, no callback server";
        }
    }
    EXPECT_TRUE(rig.seen_authorizations().empty());
    EXPECT_FALSE(fs::exists(rig.config_file())) << "nothing stored";
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    // The verification on its own refuses too, before any request.
    net::FakeHttpClient http;
    // verify_session is called directly to show that it checks the address itself and does not
    // rely on the command having done so.
    auto v = commands::verify_session(http, "http://192.0.2.2:31600", kKey);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.code(), ErrorCode::InvalidInput);
    EXPECT_EQ(v.error(), "Cannot sign in: the account key is only sent over https (plain http only to this "
                         "machine), not to http://192.0.2.2:31600");
    EXPECT_TRUE(http.requests().empty());
}

// The payloads of the window's browser-failed events.
std::vector<ojson> unopened(RecordingEmitter& window) {
    std::vector<ojson> out;
    // Payloads stay in the order of the events, so index 0 is the first failed launch and index 1
    // the second.
    for (auto& [event, payload] : window.events())
        if (event == commands::kBrowserFailedEvent) out.push_back(payload);
    return out;
}

TEST(SignIn, ABrowserThatCannotBeOpenedLeavesTheAddressToOpenByHand) {
    SignInRig rig;
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    testing::internal::CaptureStderr();
    auto s = rig.state->sign_ins->settings();
    // With an hour to go the wait does not end by itself here; a callback or a cancel has to end
    // it.
    s.callback_wait = std::chrono::hours(1);
    rig.state->sign_ins->set_settings(s);
    // The stub still records the address before it exits with 3, so opened works as usual.
    rig.stub_opener(3);
    rig.start_login(rig.base());
    ASSERT_TRUE(wait_until([&] { return !unopened(*rig.window).empty(); }));
    ojson told = unopened(*rig.window)[0];
    EXPECT_EQ(told["error"], "Could not open a web browser. Open this address to sign in:");
    EXPECT_EQ(told["serverUrl"], rig.base());
    // The address the opener was given, still waited for: opened by hand it signs in.
    const std::string auth_url = told["url"].get<std::string>();
    EXPECT_EQ(auth_url, rig.opened());
    auto [cb, page] = rig.browse(auth_url);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto r = rig.finish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored_config().apiKey, kKey);
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    // Only PATH is searched, with no shell in between; Cancel still ends it.
    fs::remove(rig.bin() / "xdg-open");
    // PATH now holds the emptied directory alone, so an xdg-open installed on the machine is not
    // found either.
    setenv("PATH", rig.bin().c_str(), 1);
    rig.start_login(rig.base());
    ASSERT_TRUE(wait_until([&] { return unopened(*rig.window).size() == 2; }));
    EXPECT_EQ(unopened(*rig.window)[1]["error"], "Could not open a web browser. Open this address to sign in:");
    ASSERT_TRUE(rig.cancel());
    r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign-in cancelled");
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    // Each failure is a warning in the log, without the key or the address's nonce.
    logging::flush_app_log();
    const std::string errs = testing::internal::GetCapturedStderr();
    const std::string log = read_file(rig.home.korvel() / "logs" / "app.log");
    // In the encoded address the last slash is written %2F, and the nonce begins three characters
    // on: callback%2Fab12 gives ab12.
    const std::string nonce = auth_url.substr(auth_url.rfind("%2F") + 3);
    // A wrong cut would make the search below pointless, so the length is checked: 64 hex digits.
    ASSERT_EQ(nonce.size(), 64u) << auth_url;
    // The two launch failures have different causes in the log, an exit status and a program not
    // found, though the window was told the same for both.
    for (const std::string want : {"WARN korvel_desktop::commands: Failed to open browser: xdg-open exited with status 3",
                                   "WARN korvel_desktop::commands: Failed to open browser: xdg-open was not found on PATH",
                                   "WARN korvel_desktop::commands: Sign-in failed: Sign-in cancelled"})
        EXPECT_NE(log.find(want), std::string::npos) << want << " in\n" << log;
    for (const std::string* where : {&log, &errs}) {
        EXPECT_EQ(where->find(kKey), std::string::npos) << *where;
        EXPECT_EQ(where->find(nonce), std::string::npos) << *where;
    }
}

TEST(SignIn, UsesTheNextPortWhenTheFirstIsTakenAndFailsWhenAllAre) {
    SignInRig rig;
    // Holding the port before the sign-in starts keeps the callback server from binding the first
    // candidate.
    PortHolder first(rig.ports[0]);
    ASSERT_TRUE(first.ok());
    rig.start_login(rig.base());
    auto [cb, page] = rig.browse(rig.opened());
    EXPECT_EQ(cb.port, rig.ports[1]);
    ASSERT_TRUE(rig.finish());

    // first is still in scope, so now both candidates are taken.
    PortHolder second(rig.ports[1]);
    ASSERT_TRUE(second.ok());
    rig.start_login(rig.base());
    auto r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to start authentication server: Unable to find available port");
    EXPECT_EQ(read_lines(rig.opened_file()).size(), 1u) << "no browser for a sign-in that could not start";
}

TEST(SignIn, ShutdownEndsAWaitingSignInAndRefusesNewOnes) {
    SignInRig rig;
    auto s = rig.state->sign_ins->settings();
    s.callback_wait = std::chrono::hours(1);
    rig.state->sign_ins->set_settings(s);
    rig.start_login(rig.base());
    rig.opened();
    // Unlike cancel_login_command, cancel_all also refuses sign-ins started later, and the error
    // speaks of a closed server.
    rig.state->sign_ins->cancel_all();
    auto r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authentication failed: Server closed unexpectedly");
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    rig.start_login(rig.base());
    r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authentication failed: Server closed unexpectedly");
    EXPECT_EQ(read_lines(rig.opened_file()).size(), 1u);
}

TEST(SignIn, CancelEndsTheSignInInProgressAndTheNextOneWorks) {
    SignInRig rig;
    auto s = rig.state->sign_ins->settings();
    s.callback_wait = std::chrono::hours(1);
    rig.state->sign_ins->set_settings(s);
    rig.state->upload_queue->set_config(some_account());
    // Nothing in progress: nothing to end, and later sign-ins are not touched.
    auto idle = rig.cancel();
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_TRUE(idle->is_null());

    rig.start_login(rig.base());
    // The callback server's port is part of this address, so it is chosen by now and the cancel
    // meets a sign-in under way.
    const std::string auth_url = rig.opened();
    ASSERT_TRUE(rig.cancel());
    auto r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign-in cancelled");
    EXPECT_TRUE(nothing_listens(rig.ports[0]));

    // The browser coming back afterwards finds no callback server.
    auto a = split_url(auth_url);
    // The account page still redirects as before; only the local end is gone.
    auto sign_in_page = fetch(a.host, a.port, a.target);
    ASSERT_TRUE(sign_in_page && sign_in_page->status == 302);
    auto cb = split_url(sign_in_page->location);
    EXPECT_FALSE(fetch(cb.host, cb.port, cb.target));
    EXPECT_TRUE(rig.seen_authorizations().empty());
    EXPECT_FALSE(fs::exists(rig.config_file()));
    EXPECT_EQ(rig.state->upload_queue->config(), some_account());

    // Not a shutdown: the next sign-in goes through the callback as usual.
    EXPECT_FALSE(rig.state->sign_ins->cancelled());
    rig.start_login(rig.base());
    // The cancelled sign-in left the first line in the opener's record, so this address is the
    // second.
    auto [callback, page] = rig.browse(rig.opened(2));
    r = rig.finish();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(callback.port, rig.ports[0]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(stored_config().apiKey, kKey);
    // An empty optional must not be dereferenced, so this stops the test before the arrow below.
    ASSERT_TRUE(rig.state->upload_queue->config());
    EXPECT_EQ(rig.state->upload_queue->config()->apiKey, kKey);
}

TEST(SignIn, CancelDuringTheSessionCheckStoresNothing) {
    SignInRig rig;
    rig.state->upload_queue->set_config(some_account());
    // Shared between the server's thread, which runs the hook, and the test's thread, hence
    // atomic.
    std::atomic<bool> checking{false}, release{false};
    // Holds the session check open: checking tells the test that the request has arrived, and
    // release lets the answer go. The cancel is placed between the two.
    rig.on_session_check = [&] {
        checking = true;
        wait_until([&] { return release.load(); });
    };
    rig.start_login(rig.base());
    // The callback page is answered before the session check ends, so browse returns while the
    // check is still held.
    rig.browse(rig.opened());
    ASSERT_TRUE(wait_until([&] { return checking.load(); }));
    ASSERT_TRUE(rig.cancel());
    // The release comes after the cancel, so the server's 200 with a valid user arrives too late
    // to count.
    release = true;
    auto r = rig.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign-in cancelled");
    // The key was sent once, so the cancel came after the request had gone out, and still nothing
    // was stored.
    EXPECT_EQ(rig.seen_authorizations().size(), 1u);
    EXPECT_FALSE(fs::exists(rig.config_file()));
    EXPECT_EQ(rig.state->upload_queue->config(), some_account());
    EXPECT_TRUE(nothing_listens(rig.ports[0]));
}

TEST(SignIn, TheHeadlessHostCancelsASignIn) {
    HeadlessSignIn run;
    ASSERT_NO_FATAL_FAILURE(run.start_login());
    auto& h = run.h;
    // This goes in while the first command has no answer yet, so the host has to go on reading
    // input during a sign-in.
    h.send_raw(R"({"id":2,"cmd":"cancel_login_command","args":{}})");
    auto cancelled = h.wait_answer_with_id(2, 20s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["ok"], true);
    // Each command gets its own answer: id 2 a success, id 1 the error of the sign-in it ended.
    auto answer = h.wait_answer_with_id(1, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], "Sign-in cancelled");
    EXPECT_TRUE(nothing_listens(run.ports[0]));
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(30s), 0);
}

TEST(SignIn, TheHeadlessHostExitsWithoutWaitingOutASignIn) {
    HeadlessSignIn run;
    ASSERT_NO_FATAL_FAILURE(run.start_login());
    auto& h = run.h;
    // The first port from the environment's list has to appear in the address, which shows that
    // the host took the test's ports.
    EXPECT_NE(read_lines(run.opened_file())[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                                    std::to_string(run.ports[0]) + "%2Fcallback%2F"),
              std::string::npos);
    h.close_stdin();
    // The wait is five minutes; the host ends long before.
    EXPECT_EQ(h.wait_exit(30s), 0);
    // The host has already exited, so its answer must have been written by now and a short wait is
    // enough.
    auto answer = h.wait_answer_with_id(1, 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], "Authentication failed: Server closed unexpectedly");
}

TEST(SignOut, ClearsTheStoredAccountAndTheQueueCopy) {
    SignInRig rig;
    // Nothing stored yet: still written, all absent.
    ASSERT_TRUE(rig.logout());
    EXPECT_EQ(stored_config(), KorvelConfig{});

    rig.start_login(rig.base());
    rig.browse(rig.opened());
    ASSERT_TRUE(rig.finish());
    // Makes sure that there is an account to clear; without one, the checks below would pass on
    // what the first sign-out wrote.
    ASSERT_TRUE(stored_config().apiKey);

    auto r = rig.logout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(stored_config(), KorvelConfig{});
    // The file stays and names the key with null instead of being removed.
    EXPECT_NE(read_file(rig.config_file()).find("\"apiKey\": null"), std::string::npos);
    EXPECT_EQ(mode_of(rig.config_file()), 0600u);
    EXPECT_EQ(rig.state->upload_queue->config(), KorvelConfig{});

    // A save that fails leaves the queue's copy alone.
    rig.state->upload_queue->set_config(some_account());
    fs::remove(rig.config_file());
    // A directory with something in it at the file's path makes the save fail: a file can neither
    // be written there nor renamed over it.
    fs::create_directories(rig.config_file() / "blocker");
    r = rig.logout();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // This holds only if the save comes first and the queue is changed after it has succeeded; in
    // the other order the two copies would disagree.
    EXPECT_EQ(rig.state->upload_queue->config(), some_account());
}
