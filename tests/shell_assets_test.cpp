/*
 * Checks that embedded, Brotli-packed assets are looked up under the right path, type and plain
 * bytes, and that the page's content security policy grants the expected sources. The table tests
 * build a Fixture, which packs its bodies and points table entries at strings and buffers it owns,
 * then hand the table to lookup_asset or find. The stream test calls brotli_decompress directly on
 * whole, cut and extended input. The policy tests need no table: markup or an origin goes in, and
 * hashes, directives or script text come out.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace korvel::shell {
namespace {

// The buffer starts at Brotli's upper bound plus 16 bytes. BrotliEncoderCompress reads the
// capacity from n and writes the real length back, so the resize must follow it: leftover zeros
// would count as bytes after the stream, which the corrupt-stream test expects to be refused.
std::vector<unsigned char> compress(const std::string& s) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    std::size_t n = out.size();
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

// A small table shaped like the real one (sorted by path).
struct Fixture {
    // paths, bodies and packed run in parallel: index i is one asset in all three. The order is by
    // bytes, so "/assets/index-abc.css" comes before ".js" because 'c' is less than 'j'.
    std::vector<std::string> paths = {"/assets/index-abc.css", "/assets/index-abc.js", "/docs/index.html",
                                      "/index.html", "/logo-128.png", "/settings-help.html"};
    // The PNG body holds a NUL, so its length of 6 is given; built from the bare literal, the
    // string would stop after 4 bytes.
    std::vector<std::string> bodies = {"body{color:red}", "console.log(1)", "<p>docs</p>",
                                       "<!doctype html><div id=root></div>", std::string("\x89PNG\0\x01", 6),
                                       "<p>help</p>"};
    std::vector<std::vector<unsigned char>> packed;
    std::vector<EmbeddedAsset> entries;
    AssetTable table;
    // The entries hold raw pointers into paths and packed, and the table holds one into entries. A
    // copied Fixture would still point into its source, so each test builds its own in place.
    Fixture() {
        for (auto& b : bodies) packed.push_back(compress(b));
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries.push_back({paths[i].c_str(), packed[i].data(), packed[i].size()});
        // Taken after the last push_back, since a growing vector may move its array and leave the
        // table with a stale pointer.
        table = AssetTable{entries.data(), entries.size(), nullptr, 0};
    }
};

TEST(ShellAssets, LookupWithFallbacks) {
    Fixture f;
    struct Case {
        const char* requested;
        const char* served;
        const char* mime;
    };
    // An exact path wins; "/settings-help" is found by adding ".html", "/docs" by adding
    // "/index.html", and what matches nothing gets the page shell. "/settings" shows that a mere
    // prefix of "/settings-help.html" is no match.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/logo-128.png", "/logo-128.png", "image/png"},
        {"/settings-help", "/settings-help.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/sessions/6f1c2a9e-0000-4000-8000-000000000000", "/index.html", "text/html"},
        {"/../../etc/passwd", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = lookup_asset(f.table, c.requested);
        // Ends the test before r is dereferenced. The message is evaluated only on failure, so
        // error() is not called on a result that holds a value.
        ASSERT_TRUE(r) << c.requested << ": " << r.error();
        EXPECT_EQ(r->path, c.served) << c.requested;
        EXPECT_EQ(r->mime, c.mime) << c.requested;
    }
}

TEST(ShellAssets, ServesThePlainBytes) {
    Fixture f;
    for (std::size_t i = 0; i < f.paths.size(); ++i) {
        auto r = lookup_asset(f.table, f.paths[i]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, f.bodies[i]) << f.paths[i];
        // The packed bytes differ from the body, so the check above cannot pass by handing back
        // the stored form undecoded.
        EXPECT_NE(std::string(reinterpret_cast<const char*>(f.packed[i].data()), f.packed[i].size()), f.bodies[i]);
    }
}

TEST(ShellAssets, MissingPageShellIsNotFound) {
    Fixture f;
    f.entries.erase(f.entries.begin() + 3);  // "/index.html"
    // The erase shifts later entries down and leaves five, so the table is rebuilt; the old count
    // of 6 would reach past the end.
    f.table = AssetTable{f.entries.data(), f.entries.size(), nullptr, 0};
    // "/settings" has only the page shell to fall back on and fails without it, while "/docs"
    // still finds its own index page.
    EXPECT_FALSE(lookup_asset(f.table, "/settings"));
    EXPECT_TRUE(lookup_asset(f.table, "/docs"));
}

TEST(ShellAssets, CorruptStreamIsAnErrorNotGarbage) {
    // A run of one letter packs very small, so the output is many times the input and its size
    // cannot be guessed from the packed length.
    const std::string big(100000, 'k');
    auto packed = compress(big);
    auto ok = brotli_decompress(packed.data(), packed.size());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, big);
    // Half a stream must give an error, not the part decoded so far. The byte pushed next tests
    // the other end: a complete stream with anything after it is refused too.
    EXPECT_FALSE(brotli_decompress(packed.data(), packed.size() / 2));
    packed.push_back(0);
    EXPECT_FALSE(brotli_decompress(packed.data(), packed.size()));
}

TEST(ShellAssets, EmbeddedTableIsSortedForLookup) {
    Fixture f;
    // Strictly less, so a duplicate path fails as well as a wrong order. Wrapping in std::string
    // compares the text.
    for (std::size_t i = 1; i < f.table.count; ++i)
        ASSERT_LT(std::string(f.table.entries[i - 1].path), std::string(f.table.entries[i].path));
    for (const auto& p : f.paths) EXPECT_NE(f.table.find(p), nullptr) << p;
    // find matches exactly and returns null, where lookup_asset would answer the same path with
    // the page shell.
    EXPECT_EQ(f.table.find("/nope"), nullptr);
}

// The page's policy: its own inline scripts by hash, module scripts only
// from the app, connections only to the app and the two AI services.
TEST(ShellAssets, PagePolicyAllowsOnlyTheAppsOwnScripts) {
    const std::string page =
        "<html><head><script>alert(1)</script><script type=\"module\" crossorigin src=\"/assets/i.js\"></script>"
        "<SCRIPT>\n  x\n</SCRIPT></head><body><script src=/b.js></script></body></html>";
    // Of the four script elements, the two without src give hashes, in page order; tag case does
    // not matter. A browser hashes the exact text between the tags, so the line feeds and blanks
    // in the second must be kept.
    EXPECT_EQ(inline_script_hashes(page),
              (std::vector<std::string>{"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='", "'sha256-1eshTJd1L+Q+NaBPmq2vBA50pk8FF/53YkjxOFk63VY='"}));
    const std::string csp = content_security_policy(page);
    // The semicolon in the searched text matters: it shows that nothing follows the second hash in
    // the directive.
    EXPECT_NE(csp.find("script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' 'sha256-1eshTJd1L+Q+NaBPmq2vBA50pk8FF/53YkjxOFk63VY=';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' https://api.anthropic.com https://generativelanguage.googleapis.com;"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("default-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
    // The metrics engine's worker loads from the app's own origin, and only from there.
    EXPECT_NE(csp.find("worker-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    // Cuts out the directive from its name up to the next semicolon, so "unsafe-inline" is ruled
    // out for scripts without saying anything about other directives.
    const auto script_src = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
    EXPECT_EQ(script_src.find("unsafe-inline"), std::string::npos) << csp;

    // An unclosed script element adds nothing.
    EXPECT_TRUE(inline_script_hashes("<script>alert(1)").empty());
    EXPECT_NE(content_security_policy("").find("script-src 'self';"), std::string::npos);
}

TEST(ContentSecurityPolicy, OnlyALoopbackTestOriginIsAdded) {
    EXPECT_NE(content_security_policy("", "http://127.0.0.1:4567")
                  .find("connect-src 'self' https://api.anthropic.com https://generativelanguage.googleapis.com "
                        "http://127.0.0.1:4567;"),
              std::string::npos);
    // Each of these must give an empty string: no port, port 0, 65536 (one above the highest
    // port), anything after the port, another scheme, and any host but the literal address. The
    // value with "; script-src *" would otherwise end connect-src and open a directive of its own.
    const char* refused[] = {nullptr,
                             "",
                             "http://127.0.0.1",
                             "http://127.0.0.1:",
                             "http://127.0.0.1:0",
                             "http://127.0.0.1:65536",
                             "http://127.0.0.1:80/x",
                             "http://127.0.0.1:80; script-src *",
                             "https://evil.example:443",
                             "http://localhost:80",
                             "http://127.0.0.1.evil:80"};
    for (const char* v : refused) EXPECT_EQ(loopback_test_origin(v), "") << (v ? v : "(null)");
    EXPECT_EQ(loopback_test_origin("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
}

// The page is told exactly the origins the policy lets it connect to.
TEST(ContentSecurityPolicy, ThePageIsToldTheOriginsItMayConnectTo) {
    // Compared whole, since each part counts: freeze locks the list, and writable and configurable
    // set to false keep later scripts from replacing the property.
    EXPECT_EQ(connect_origins_script(),
              "Object.defineProperty(window, '__korvelConnectOrigins', { value: Object.freeze("
              "[\"https://api.anthropic.com\",\"https://generativelanguage.googleapis.com\"]), writable: false, "
              "configurable: false });");
    EXPECT_NE(connect_origins_script("http://127.0.0.1:4567")
                  .find("[\"https://api.anthropic.com\",\"https://generativelanguage.googleapis.com\",\"http://127.0.0.1:4567\"]"),
              std::string::npos);
}

}  // namespace
}  // namespace korvel::shell
