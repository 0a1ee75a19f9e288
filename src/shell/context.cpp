/*
 * Assembles the application context from build settings, the asset table and the resolved
 * capability, and holds the address tests for app pages and for opening links. Building stops at
 * the first failure: a malformed version, a missing index page or a capability that does not
 * resolve. The update host has to be set before the capability is made, because it is passed into
 * it.
 */
#include "shell/context.hpp"

#include <charconv>
#include <regex>

#include "build_settings.hpp"

namespace korvel::shell {

// Accepts exactly three dot-separated numbers: "1.20.3" passes, while "1.2", "01.2.3" and
// "1.2.3-beta" fail. A number too large for unsigned is reported by from_chars and fails as well.
Result<SemVer> parse_semver(const std::string& text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p) return err("Invalid version: " + text);
        // No leading zeros, as semantic versions require.
        if (*p == '0' && next - p > 1) return err("Invalid version: " + text);
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return err("Invalid version: " + text);
            ++p;
        }
    }
    if (p != end) return err("Invalid version: " + text);
    return v;
}

std::vector<std::uint8_t> render_window_icon() {
    constexpr int N = 32;
    std::vector<std::uint8_t> px(N * N * 4);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        if (x < 0 || y < 0 || x >= N || y >= N) return;
        std::uint8_t* p = &px[(y * N + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) put(x, y, 0x1a, 0x1a, 0x1a);
    // Two chevrons pointing right: orange at x 5.., green at x 15..
    auto chevron = [&](int x0, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // The arms start at rows 6 and 20 and meet at row 13 when i is 7. With x0 = 5 the tip
        // covers columns 12 to 14.
        for (int i = 0; i <= 7; ++i)
            for (int t = 0; t < 3; ++t) {
                put(x0 + i + t, 6 + i, r, g, b);
                put(x0 + i + t, 20 - i, r, g, b);
            }
    };
    chevron(5, 0xf9, 0x73, 0x16);
    chevron(15, 0x22, 0xc5, 0x5e);
    for (int y = 24; y < 27; ++y)
        for (int x = 6; x < 26; ++x) put(x, y, 0x22, 0xc5, 0x5e);
    return px;
}

std::string updater_host(std::string_view endpoint) {
    auto sep = endpoint.find("://");
    if (sep == std::string_view::npos) return {};
    auto rest = endpoint.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

Result<AppContext> generate_context(const AssetTable& assets) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.windows.push_back(WindowConfig{});
    // Both are build settings; the host is the endpoint's.
    c.updater_endpoints = {kUpdaterEndpoint};
    c.update_host = updater_host(kUpdaterEndpoint);
    c.updater_pubkey = kUpdaterPubkey;
    c.sql_preload = {"sqlite:korvel.db"};
    c.shell_open = true;

    auto ver = parse_semver(c.version);
    if (!ver) return err(ver.error());
    ctx.package = PackageInfo{c.product_name, *ver, c.version, "Korvel", "Korvel Desktop Menubar App", "korvel-desktop"};
    // Only the pointer is kept, so the table must outlive the context.
    ctx.assets = &assets;
    if (!assets.find("/index.html")) return err("The embedded assets have no /index.html");
    ctx.window_icon = render_window_icon();

    auto table = resolve(main_capability(c.update_host), manifests());
    if (!table) return err(table.error());
    ctx.permissions = std::move(table).value();
    return ctx;
}

bool is_app_url(const std::string& uri) {
    // The slash belongs to the prefix so that a longer host merely beginning with the origin does
    // not match; the bare origin is accepted separately.
    const std::string prefix = std::string(kAppOrigin) + "/";
    return uri.rfind(prefix, 0) == 0 || uri == kAppOrigin;
}

bool open_rule_accepts(const std::string& address) {
    // Compiled once, on first use. "tel:5" fails because nothing is left after the word character,
    // while "tel:55" passes: the word part gives one digit back.
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(address, rule);
}

}  // namespace korvel::shell
