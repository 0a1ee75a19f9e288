// The self-updater against a loopback HTTPS feed with its own CA and
// minisign keys: what is installed, what is refused, and that nothing
// waits forever.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "build_settings.hpp"
#include "net/curl_http_client.hpp"
#include "test_support.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater_feed.hpp"

namespace korvel {
namespace {

using updater::DownloadEvent;
using namespace std::chrono_literals;

// Standard Base64 with padding, needed because the manifest carries the signature file as one
// Base64 string. Three bytes become four characters; one or two bytes left over are padded with
// "=". For "Ma" the loop does not run, i stays 0, the two-byte branch is taken and the result is
// "TWE=".
std::string b64(const std::string& bytes) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, not i < size - 2, because the size is unsigned and would wrap for
    // inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte of 0x80 or more could be sign-extended where char is signed and
        // would overwrite the bits of its neighbours.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
    }
    return out;
}

// Keeps a copy of what it was asked to install: the updater removes its
// download afterwards.
class RecordingInstaller final : public updater::Installer {
public:
    // The call is recorded before fail is looked at, so an empty installed list means the updater
    // never got as far as the installer, not that an install failed.
    Status install(const std::filesystem::path& package) override {
        std::lock_guard lock(mu);
        installed.push_back(test::read_file(package));
        paths.push_back(package);
        // The text stands in for a package tool's error; UnknownHandlesAndFailedInstallsAreErrors
        // looks for it in what the updater returns.
        if (fail) return err("dpkg exited with status 1");
        return {};
    }
    std::filesystem::path installed_program() const override { return "/usr/bin/korvel-desktop"; }

    std::mutex mu;
    std::vector<std::string> installed;
    std::vector<std::filesystem::path> paths;
    bool fail = false;
};

// The trusted comment minisign writes for the release of the offered version.
constexpr const char* kSignedAs = "timestamp:1700000000\tfile:korvel-desktop_0.2.0_amd64.deb";

// Gives a test its own feed, key pair, signed package and recording installer. The server's
// handlers read these fields when a request arrives, so a test changes what is served by setting
// offered_version, signature, served_package or package_url before it calls check or download.
// Routes beyond the two set up here are added by the tests that need them.
class SelfUpdate : public ::testing::Test {
public:
    void SetUp() override {
        trusted = feed.make_key("release");
        package = std::string(300 * 1024, '\0');
        // The shifted term keeps the content from repeating every 256 bytes: byte 0 is 0, while
        // byte 256 is 0 from the product's low byte and 2 from the shift. A piece delivered at the
        // wrong offset would therefore not compare equal by accident.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131) ^ (i >> 7));
        test::write_file(feed.dir() / "pkg.deb", package);
        // Signed over the file on disk, which holds the same bytes as package; tests that serve
        // something else leave this signature as it is.
        signature = feed.sign(trusted, feed.dir() / "pkg.deb", kSignedAs);
        // The path is what make()'s endpoint template becomes once target is "linux" and arch is
        // "x86_64", so an unfilled placeholder would miss this route.
        feed.server().Get("/desktop/linux-x86_64/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            ++manifest_hits;
            res.set_content(manifest(), "application/json");
        });
        feed.server().Get("/pkg.deb", [this](const httplib::Request&, httplib::Response& res) {
            // Counted on arrival, so a test can tell a refusal made from the manifest alone (0
            // hits) from one made after the download.
            ++package_hits;
            // When served_package is set, the manifest still carries the signature of the original
            // package, which is how a changed or truncated file is simulated.
            res.set_content(served_package ? *served_package : package, "application/octet-stream");
        });
    }

    // Built anew for each request from the current fields. An empty package_url stands for the
    // feed's own /pkg.deb. The signature is encoded here, so tests can edit its plain text.
    std::string manifest() {
        // Runs on a server thread, while a test may be changing the version and signature between
        // two checks.
        std::lock_guard lock(mu);
        ojson m = {{"version", offered_version},
                   {"notes", "Fixes"},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", package_url.empty() ? feed.url("/pkg.deb") : package_url},
                                                    {"signature", b64(signature)}}}}}};
        return m.dump();
    }

    // Returns an updater that trusts the test CA and the release key. An empty endpoint selects
    // the feed's manifest route. With trust_test_ca false the client gets no CA file, so the
    // feed's certificate has no known issuer. If creation fails, the failure is recorded with its
    // message and nullptr is returned.
    std::unique_ptr<updater::Updater> make(std::string endpoint = {}, bool trust_test_ca = true) {
        updater::UpdaterSettings s;
        s.endpoints = {endpoint.empty() ? feed.url("/desktop/{{target}}-{{arch}}/latest.json") : endpoint};
        s.pubkey = trusted.public_text;
        // The version tests are built around this number: 0.1.34 itself is not an update and
        // 0.1.35 is.
        s.current_version = "0.1.34";
        s.check_timeout = 5s;
        // Short enough that a feed which stops sending ends the download within a test, yet ample
        // for loopback traffic.
        s.stall_timeout = 1s;
        // Downloads land beside the feed's own files, which lets a test look through one directory
        // for leftovers.
        s.download_dir = feed.dir();
        net::CurlOptions o;
        if (trust_test_ca) o.ca_file = feed.ca_file().string();
        auto u = updater::Updater::create(s, std::make_shared<net::CurlHttpClient>(o), installer);
        EXPECT_TRUE(u) << (u ? "" : u.error());
        return u ? std::move(u).value() : nullptr;
    }

    test::TestFeed feed;
    test::MinisignKey trusted;
    std::string package, signature;
    std::optional<std::string> served_package;
    std::string offered_version = "0.2.0";
    std::string package_url;
    std::mutex mu;
    std::atomic<int> manifest_hits{0}, package_hits{0};
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

// Follows one update from the check to the install. The check's JSON carries a "rid", and that
// handle is what download_and_install takes; the events, the installed bytes and the clean-up are
// then compared with what the feed served.
TEST_F(SelfUpdate, AGoodUpdateIsDownloadedVerifiedAndInstalledWithItsProgress) {
    auto u = make();
    ASSERT_TRUE(u);
    auto found = u->check_json();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object());
    EXPECT_EQ((*found)["currentVersion"], "0.1.34");
    EXPECT_EQ((*found)["version"], "0.2.0");
    EXPECT_EQ((*found)["date"], "2026-12-01T00:00:00Z");
    EXPECT_EQ((*found)["body"], "Fixes");
    EXPECT_EQ((*found)["rawJson"]["version"], "0.2.0");
    // Finding an update is not enough to report a program; that happens after an install
    // succeeded, as the last line of this test checks.
    EXPECT_FALSE(u->installed_program());

    std::vector<ojson> events;
    auto st = u->download_and_install((*found)["rid"].get<std::uint32_t>(),
                                      [&](const DownloadEvent& e) { events.push_back(updater::to_json(e)); });
    ASSERT_TRUE(st) << st.error();

    // Started, at least one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (ojson{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (ojson{{"event", "Finished"}}));
    // Each chunkLength is the size of that chunk, not a running total, so the values between the
    // first and last event must add up to the package size of 307200 bytes.
    std::size_t total = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress");
        total += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(total, package.size());

    ASSERT_EQ(installer->installed.size(), 1u);
    EXPECT_EQ(installer->installed[0], package);
    // The URL ends in pkg.deb, so this name does not come from the download address; it is the one
    // made from the offered version, which the signature also names.
    EXPECT_EQ(installer->paths[0].filename(), "korvel-desktop_0.2.0_amd64.deb");
    // The private download directory is gone once the install is over.
    EXPECT_FALSE(std::filesystem::exists(installer->paths[0].parent_path()));
    EXPECT_EQ(u->installed_program(), std::filesystem::path("/usr/bin/korvel-desktop"));
}

// Versions compare by number, part by part. As text "0.1.9" would sort after "0.1.34", but 9 is
// less than 34, so it must not be offered.
TEST_F(SelfUpdate, NothingNewerMeansNoUpdate) {
    for (std::string v : {"0.1.34", "0.1.9", "0.0.99"}) {
        offered_version = v;
        auto u = make();
        auto found = u->check_json();
        ASSERT_TRUE(found) << v << ": " << found.error();
        // Having nothing to offer is a successful check with a null result, not an error.
        EXPECT_TRUE(found->is_null()) << v;
    }
    offered_version = "0.1.35";
    auto found = make()->check_json();
    ASSERT_TRUE(found && found->is_object());
}

// Spoils one thing at a time and expects the download to end in an error that names the failed
// check. The fixture is shared by the cases, so each one starts from the good signature and the
// good package again.
TEST_F(SelfUpdate, APackageThatFailsAnyCheckIsNeverInstalled) {
    struct Case {
        const char* name;
        // Changes the fixture before the check, so the manifest and the package are served already
        // spoiled.
        std::function<void(SelfUpdate&)> spoil;
        const char* error;
        // Whether the package is fetched before the refusal. A signature by another key can be
        // refused from the manifest alone; the other cases need the file's bytes first.
        bool downloads;
    };
    const std::vector<Case> cases = {
        {"signed with another key",
         [](SelfUpdate& t) {
             auto other = t.feed.make_key("other");
             t.signature = t.feed.sign(other, t.feed.dir() / "pkg.deb", kSignedAs);
         },
         "not with the trusted key", false},
        {"a changed file",
         [](SelfUpdate& t) {
             std::string changed = t.package;
             // Flips the lowest bit of one byte in the middle. The length stays the same, so a
             // size check could not notice it.
             changed[changed.size() / 2] ^= 1;
             t.served_package = changed;
         },
         "The signature does not match the file", true},
        {"a changed trusted comment",
         [](SelfUpdate& t) {
             auto at = t.signature.find("timestamp:1700000000");
             // 20 is the length of "timestamp:1700000000". The file name after it is left alone,
             // so the case is not refused earlier for naming the wrong version.
             t.signature.replace(at, 20, "timestamp:1700000001");
         },
         "The trusted comment's signature does not verify", true},
        {"a truncated file",
         [](SelfUpdate& t) { t.served_package = t.package.substr(0, t.package.size() - 1); },
         "The signature does not match the file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases overwrite the signature; it is put back at the end of the loop.
        std::string good_signature = signature;
        c.spoil(*this);
        package_hits = 0;
        auto u = make();
        auto found = u->check_json();
        ASSERT_TRUE(found && found->is_object()) << (found ? found->dump() : found.error());
        bool finished = false;
        auto st = u->download_and_install((*found)["rid"].get<std::uint32_t>(), [&](const DownloadEvent& e) {
            finished = finished || e.kind == DownloadEvent::Kind::Finished;
        });
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
        // Compares two booleans, so how many requests a download takes does not matter, only
        // whether there was one.
        EXPECT_EQ(package_hits.load() > 0, c.downloads);
        // The installer keeps its list across the cases, so this also shows that no earlier case
        // reached it.
        EXPECT_TRUE(installer->installed.empty());
        EXPECT_FALSE(u->installed_program());
        signature = good_signature;
        served_package.reset();
    }
    // Nothing of the refused downloads is left behind.
    for (const auto& e : std::filesystem::directory_iterator(feed.dir()))
        EXPECT_EQ(e.path().filename().string().rfind("korvel-update-", 0), std::string::npos) << e.path();
}

// Whoever controls the feed may serve a genuine older release under a newer
// version: its signature names the file it was made for, and only the
// version the feed states is installed.
TEST_F(SelfUpdate, APackageIsInstalledOnlyAsTheVersionItsSignatureNames) {
    const std::string older = package;  // a genuine older release's bytes
    // The signatures here are genuine and made with the trusted key; only the trusted comment
    // varies. The file name must match as a whole, so a trailing ".old" is refused, and it must be
    // a field of its own, so "note:file:" followed by the right name does not count. Further
    // fields, such as "hashed", are allowed.
    struct Case {
        std::string offered, trusted_comment;
        std::string error;  // "" when installed
    } cases[] = {
        {"0.2.0", "timestamp:1600000000\tfile:korvel-desktop_0.1.0_amd64.deb",
         "signed as \"korvel-desktop_0.1.0_amd64.deb\", not as version 0.2.0 (korvel-desktop_0.2.0_amd64.deb)"},
        {"9.9.9", "timestamp:1600000000\tfile:korvel-desktop_0.1.0_amd64.deb", "not as version 9.9.9"},
        {"0.2.0", "timestamp:1600000000", "signed without a file name, not as version 0.2.0"},
        {"0.2.0", "timestamp:1600000000\tfile:korvel-desktop_0.2.0_amd64.deb.old", "signed as"},
        {"0.2.0", "file:korvel-desktop_0.1.0_amd64.deb\tnote:file:korvel-desktop_0.2.0_amd64.deb", "signed as"},
        {"0.2.0", "timestamp:1700000000\tfile:korvel-desktop_0.2.0_amd64.deb", ""},
        {"9.9.9", "timestamp:1700000000\tfile:korvel-desktop_9.9.9_amd64.deb\thashed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered + " / " + c.trusted_comment);
        {
            // The manifest handler reads both fields under the same lock, so it never sees the new
            // version with the old signature.
            std::lock_guard lock(mu);
            offered_version = c.offered;
            signature = feed.sign(trusted, feed.dir() / "pkg.deb", c.trusted_comment);
        }
        // The installer is shared by the cases, and the check for exactly one install below needs
        // an empty list.
        installer->installed.clear();
        installer->paths.clear();
        package_hits = 0;
        auto u = make();
        auto found = u->check_json();
        ASSERT_TRUE(found && found->is_object()) << (found ? found->dump() : found.error());
        // No callback is passed, so this also covers an install whose progress nobody listens to.
        auto st = u->download_and_install((*found)["rid"].get<std::uint32_t>(), nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error();
            ASSERT_EQ(installer->installed.size(), 1u);
            EXPECT_EQ(installer->installed[0], older);
            // The name follows the offered version in both accepted cases, 0.2.0 and 9.9.9.
            EXPECT_EQ(installer->paths[0].filename(), "korvel-desktop_" + c.offered + "_amd64.deb");
            continue;
        }
        ASSERT_FALSE(st);
        // A result of 0 from rfind with start 0 means the message begins with this text.
        EXPECT_EQ(st.error().rfind("The update package failed verification: ", 0), 0u) << st.error();
        EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
        // Refused before the package is fetched, and never installed.
        EXPECT_EQ(package_hits.load(), 0);
        EXPECT_TRUE(installer->installed.empty());
        EXPECT_FALSE(u->installed_program());
    }
}

// Runs a second server that speaks plain HTTP and counts what reaches it. Both halves expect a
// count of 0: the address must be refused before a connection is used, not after an answer came
// back.
TEST_F(SelfUpdate, PlainHttpIsRefusedForTheFeedAndThePackage) {
    test::TempHome home;
    httplib::Server plain;
    std::atomic<int> hits{0};
    // Matches any path, so whatever the updater might ask for would be counted.
    plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(manifest(), "application/json");
    });
    int port = plain.bind_to_any_port("127.0.0.1");
    std::thread t([&] { plain.listen_after_bind(); });
    ASSERT_TRUE(test::wait_until([&] { return plain.is_running(); }));

    // Creating the updater with an http endpoint succeeds; it is check() that refuses it.
    auto u = make("http://127.0.0.1:" + std::to_string(port) + "/desktop/{{target}}-{{arch}}/latest.json");
    auto found = u->check();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("must use https"), std::string::npos) << found.error();
    EXPECT_EQ(hits.load(), 0);

    // A manifest pointing at a plain-http package is refused as a whole.
    package_url = "http://127.0.0.1:" + std::to_string(port) + "/pkg.deb";
    // The manifest itself comes from the HTTPS feed here, so only the package address inside it
    // can be the reason for the refusal.
    auto again = make()->check();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("https"), std::string::npos) << again.error();
    EXPECT_EQ(hits.load(), 0);
    plain.stop();
    t.join();
}

TEST_F(SelfUpdate, AFeedSignedByAnUnknownAuthorityIsRefused) {
    auto found = make({}, /*trust_test_ca=*/false)->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.code(), ErrorCode::Network) << found.error();
    // The certificate is rejected during the TLS handshake, before a request is sent, so the
    // handler does not run.
    EXPECT_EQ(manifest_hits.load(), 0);
}

// Covers two separate limits. The manifest route never answers, which ends at check_timeout; the
// package route sends a beginning and then falls silent, which ends at stall_timeout. The handlers
// stay blocked until release().
TEST_F(SelfUpdate, AStallingFeedIsGivenUpByItsTimeouts) {
    feed.server().Get("/stall/latest.json", [this](const httplib::Request&, httplib::Response&) {
        feed.wait_for_release();
    });
    feed.server().Get("/stall.deb", [this](const httplib::Request&, httplib::Response& res) {
        // The full 307200 bytes are announced, but only the first 4096 are sent. The provider is
        // called again at offset 4096 and blocks there, so the client sees an open connection on
        // which nothing moves.
        res.set_content_provider(package.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(package.data(), 4096);
                                     feed.wait_for_release();
                                     // Ends the response once released; the rest of the announced
                                     // length is not sent.
                                     return false;
                                 });
    });

    // The manifest request: bounded by the check timeout.
    updater::UpdaterSettings s;
    s.endpoints = {feed.url("/stall/latest.json")};
    s.pubkey = trusted.public_text;
    s.current_version = "0.1.34";
    // Set apart from make()'s five seconds to keep the wait short.
    s.check_timeout = 500ms;
    auto slow = updater::Updater::create(
        s, std::make_shared<net::CurlHttpClient>(net::CurlOptions{feed.ca_file().string()}), installer);
    ASSERT_TRUE(slow);
    auto r = (*slow)->check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.code(), ErrorCode::Timeout) << r.error();

    // The package: bounded by the stall timeout, long before the whole
    // download's.
    package_url = feed.url("/stall.deb");
    auto u = make();
    auto found = u->check_json();
    ASSERT_TRUE(found && found->is_object());
    std::vector<DownloadEvent::Kind> kinds;
    auto st = u->download_and_install((*found)["rid"].get<std::uint32_t>(),
                                      [&](const DownloadEvent& e) { kinds.push_back(e.kind); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.code(), ErrorCode::Timeout) << st.error();
    // The response had begun, so Started was reported, but the last event must not claim the
    // download was completed.
    EXPECT_EQ(kinds.front(), DownloadEvent::Kind::Started);
    EXPECT_NE(kinds.back(), DownloadEvent::Kind::Finished);
    EXPECT_TRUE(installer->installed.empty());
    // Frees the blocked handlers now, so they do not sit until their own bound of 60 seconds.
    feed.release();
}

// The same stalled package as in the timeout test, but with a stall limit too long to matter, so a
// prompt end can only come from cancel(). The download runs on its own thread while the test
// thread cancels it.
TEST_F(SelfUpdate, CancellingEndsAStalledDownloadAtOnce) {
    feed.server().Get("/stall.deb", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(package.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(package.data(), 4096);
                                     feed.wait_for_release();
                                     return false;
                                 });
    });
    package_url = feed.url("/stall.deb");
    updater::UpdaterSettings s;
    s.endpoints = {feed.url("/desktop/{{target}}-{{arch}}/latest.json")};
    s.pubkey = trusted.public_text;
    s.current_version = "0.1.34";
    s.stall_timeout = 120s;  // far beyond the test's own bound
    s.download_dir = feed.dir();
    auto u = updater::Updater::create(
        s, std::make_shared<net::CurlHttpClient>(net::CurlOptions{feed.ca_file().string()}), installer);
    ASSERT_TRUE(u);
    auto found = (*u)->check_json();
    ASSERT_TRUE(found && found->is_object());
    // These flags are shared by the two threads. The result is an ordinary variable: the thread
    // writes it before setting done, and the test reads it after the join.
    std::atomic<bool> started{false}, done{false};
    Status result;
    std::thread t([&] {
        result = (*u)->download_and_install((*found)["rid"].get<std::uint32_t>(), [&](const DownloadEvent& e) {
            // Waiting for the first Progress means that cancel() meets a transfer already under
            // way, not one that has yet to connect.
            if (e.kind == DownloadEvent::Kind::Progress) started = true;
        });
        done = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    (*u)->cancel();
    // Ten seconds is far below the stall limit of 120, so the timeout cannot be what ended the
    // download.
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 10s));
    t.join();
    ASSERT_FALSE(result);
    // Cancelling is told apart from a stall, which gives Timeout.
    EXPECT_EQ(result.code(), ErrorCode::Unavailable) << result.error();
    EXPECT_TRUE(installer->installed.empty());
    // Cancelling lasts: the same updater also refuses a later check.
    EXPECT_FALSE((*u)->check());
    feed.release();
}

TEST_F(SelfUpdate, UnknownHandlesAndFailedInstallsAreErrors) {
    auto u = make();
    // No check was made, so no handle has been given out, and 42 cannot match one.
    auto none = u->download_and_install(42, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.code(), ErrorCode::NotFound);

    // The package is good and passes verification; the failure comes from the installer, and its
    // text must reach the caller.
    installer->fail = true;
    auto found = u->check_json();
    ASSERT_TRUE(found && found->is_object());
    auto st = u->download_and_install((*found)["rid"].get<std::uint32_t>(), {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("dpkg exited with status 1"), std::string::npos);
    // A failed install must not leave a program to be reported, or the caller could take it for an
    // update that succeeded.
    EXPECT_FALSE(u->installed_program());
}

TEST(UpdaterEndpoint, PlaceholdersAreFilledInPlainAndPercentEncoded) {
    updater::UpdaterSettings s;
    // Nothing is fetched in this test, so the endpoint only has to be present; endpoint_url is
    // given its templates directly.
    s.endpoints = {"x"};
    s.pubkey = kUpdaterPubkey;
    s.current_version = "0.1.34";
    auto u = updater::Updater::create(s, std::make_shared<net::CurlHttpClient>(),
                                      updater::dpkg_installer("/usr/bin/korvel-desktop"));
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ((*u)->endpoint_url("https://h/desktop/{{target}}-{{arch}}/latest.json?v={{current_version}}"),
              "https://h/desktop/linux-x86_64/latest.json?v=0.1.34");
    // The braces may arrive percent-encoded, with upper-case or lower-case hex digits, and both
    // forms must be filled in.
    EXPECT_EQ((*u)->endpoint_url("https://h/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d"), "https://h/linux/0.1.34");
}

// Checks parsing only. The built-in key must be accepted, and texts that are empty, cut short,
// oversized or malformed must give an error.
TEST(UpdaterKeys, TheBuiltInKeyAndHostileKeysAndSignatures) {
    auto builtin = updater::parse_public_key(kUpdaterPubkey);
    ASSERT_TRUE(builtin) << builtin.error();

    for (std::string bad : std::vector<std::string>{"", "untrusted comment: x\n", "RWQ=", std::string(2000, 'A'),
                            "untrusted comment: a\nRWTSOZK5Ez6k1wQBX9fusn6WXfATPpNEyuHKz3MwaYM5Yp05jlHbNXD\n"}) {
        EXPECT_FALSE(updater::parse_public_key(bad)) << bad.substr(0, 40);
    }
    // The decoded line has 74 bytes, the two-letter "ED" and 72 more. The filler can be anything
    // because parsing does not verify the signature.
    std::string sig_line = b64("ED" + std::string(72, 'x'));
    std::string global = b64(std::string(64, 'y'));
    auto good = "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\n";
    ASSERT_TRUE(updater::parse_signature(good));
    EXPECT_EQ(updater::parse_signature(good)->trusted_comment, "t");
    // Each text departs from the good one in a single way, or is simply too long. The first
    // changes only "ED" to "Ed", so the case of that letter decides.
    for (std::string bad : std::vector<std::string>{
             std::string("untrusted comment: u\n") + b64("Ed" + std::string(72, 'x')) + "\ntrusted comment: t\n" +
                 global,                                                                    // not prehashed
             "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n",                // three lines
             "untrusted comment: u\n" + sig_line + "\ncomment: t\n" + global,               // no trusted prefix
             "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\nextra\n",
             std::string(9000, 'a')}) {
        EXPECT_FALSE(updater::parse_signature(bad)) << bad.substr(0, 60);
    }
}

TEST(UpdaterManifest, HostileManifestsAreRefusedWithTheFieldNamed) {
    // Base64 is applied twice: the signature file has Base64 lines of its own, and the manifest
    // carries the whole file encoded once more.
    std::string sig = b64("untrusted comment: u\n" + b64("ED" + std::string(72, 'x')) + "\ntrusted comment: t\n" +
                          b64(std::string(64, 'y')) + "\n");
    auto with = [&](ojson m) { return m.dump(); };
    ojson good = {{"version", "1.2.3"},
                  {"platforms", {{"linux-x86_64", {{"url", "https://h/p.deb"}, {"signature", sig}}}}}};
    // The baseline must parse, otherwise the cases below could fail for a reason other than the
    // one change they make.
    ASSERT_TRUE(updater::parse_manifest(with(good), "linux-x86_64"));
    struct Case {
        std::string body;
        const char* error;
    };
    // Changes one value, found by its JSON pointer, in a copy of the good manifest; the original
    // stays intact for the next case.
    auto set = [&](const char* ptr, ojson v) {
        ojson m = good;
        m[ojson::json_pointer(ptr)] = std::move(v);
        return m.dump();
    };
    // The error must name the field or the rule. Some bodies are well-formed and still refused:
    // 300 nested arrays for their depth, a 70000-character note for its length, and "01.2.3" for
    // its leading zero. The Base64 of "hello" decodes, but is not a signature file of four lines.
    const std::vector<Case> cases = {
        {"[]", "not a JSON object"},
        {"{", "Invalid release manifest"},
        {std::string(300, '[') + std::string(300, ']'), "Invalid release manifest"},
        {set("/version", 123), "\"version\""},
        {set("/version", "1.2"), "Invalid version"},
        {set("/version", "01.2.3"), "Invalid version"},
        {set("/version", "1.2.3-beta"), "Invalid version"},
        {set("/notes", std::string(70000, 'n')), "\"notes\""},
        {set("/pub_date", 5), "\"pub_date\""},
        {set("/platforms", ojson::array()), "\"platforms\""},
        {set("/platforms", ojson::object()), "no package for linux-x86_64"},
        {set("/platforms/linux-x86_64/url", "http://h/p.deb"), "https"},
        {set("/platforms/linux-x86_64/url", "https:///p.deb"), "https"},
        {set("/platforms/linux-x86_64/url", "https://h/a b"), "https"},
        {set("/platforms/linux-x86_64/signature", "not base64!"), "Base64"},
        {set("/platforms/linux-x86_64/signature", b64("hello")), "four lines"},
        {std::string(2u << 20, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        auto r = updater::parse_manifest(c.body, "linux-x86_64");
        ASSERT_FALSE(r) << c.body.substr(0, 80);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body.substr(0, 80) << " -> " << r.error();
    }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Uses the shell as the installer program, so the exit status and the package argument can be
// checked without a real package tool.
TEST(UpdaterInstaller, RunsTheCommandWithThePackageAndReportsItsExit) {
    test::TempHome home;
    const auto pkg = home.path() / "p.deb";
    const auto copy = home.path() / "copy.deb";
    test::write_file(pkg, "package bytes");
    // After -c and the script, the word "sh" becomes $0 and the package path that install()
    // appends becomes $1. Without that extra word the path would land in $0 and "$1" would be
    // empty.
    updater::CommandInstaller good({"/bin/sh", "-c", "cp \"$1\" " + test::shell_word(copy.string()), "sh"},
                                   "/usr/bin/korvel-desktop");
    ASSERT_TRUE(good.install(pkg));
    EXPECT_EQ(test::read_file(copy), "package bytes");

    updater::CommandInstaller failing({"/bin/sh", "-c", "exit 3", "sh"}, "/usr/bin/korvel-desktop");
    auto st = failing.install(pkg);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("exited with status 3"), std::string::npos) << st.error();

    // A program that cannot be started has no exit status, so it is reported with its own code.
    updater::CommandInstaller missing({"no-such-installer-program"}, "/usr/bin/korvel-desktop");
    auto none = missing.install(pkg);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.code(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace korvel
