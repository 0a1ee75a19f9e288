/*
 * Pins down what the shipped capability permits: which commands the main window may call, which
 * addresses the HTTP commands may reach, and which links and origins are accepted. The permission
 * tests share one resolved table and either read it or put callers to check_invocation. The
 * context tests check the identity, icon and version that generate_context yields for a small
 * asset table. The counts are exact, so a change to the capability or the manifests must be
 * carried over here.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "shell/acl.hpp"
#include "shell/context.hpp"

namespace korvel::shell {
namespace {

// A function-local static is built on the first call and shared from then on. It is const, so no
// test can change what another one sees.
const PermissionTable& table() {
    static const PermissionTable t = [] {
        auto r = resolve(main_capability("updates.example.test"), manifests());
        EXPECT_TRUE(r) << r.error();
        return std::move(r).value();
    }();
    return t;
}

// The caller that the capability is meant for; the refused callers below differ from it in window
// or in origin.
const Caller kMainPage{"main", "main", true, "korvel://localhost/"};

TEST(ShellPermissions, ResolvedTableHasTheGrantedCommandsAndGrants) {
    // Some commands are reached by more than one entry, so there are more grants than commands:
    // 118 against 105.
    EXPECT_EQ(table().allowed.size(), 105u);
    EXPECT_EQ(table().grant_count(), 118u);
    EXPECT_TRUE(table().denied.empty());
    EXPECT_FALSE(table().app_manifest);

    std::size_t offered = 0;
    for (const auto& m : manifests()) offered += m.commands.size();
    // The manifests offer 181 commands against 105 allowed. A permission that lets in more moves
    // the first count, and a new plugin command moves this one.
    EXPECT_EQ(offered, 181u);

    // Commands reached by two entries carry two grants, in entry order.
    const std::pair<const char*, std::size_t> grants[] = {
        {"plugin:sql|load", 2},       {"plugin:sql|select", 2},   {"plugin:sql|close", 2},
        {"plugin:sql|execute", 1},    {"plugin:shell|open", 2},   {"plugin:event|listen", 2},
        {"plugin:event|emit", 2},     {"plugin:event|unlisten", 1}, {"plugin:dialog|open", 2},
        {"plugin:updater|check", 2},  {"plugin:updater|download", 1}, {"plugin:process|restart", 1},
        {"plugin:window|title", 1},   {"plugin:app|version", 1},  {"plugin:http|fetch_send", 2},
    };
    for (const auto& [name, n] : grants) {
        auto it = table().allowed.find(name);
        ASSERT_NE(it, table().allowed.end()) << name;
        EXPECT_EQ(it->second.size(), n) << name;
    }
}

TEST(ShellPermissions, OnlyTheScopedHttpGrantsCarryScopes) {
    const char* http[] = {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_read_body",
                          "plugin:http|fetch_send"};
    // Scope ids start at 1 and follow the order of the array above: fetch has 1, fetch_cancel 2,
    // fetch_read_body 3 and fetch_send 4. In each pair the first grant has no scope and the second
    // has one.
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto& g = table().allowed.at(http[i]);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_FALSE(g[0].scope_id);
        ASSERT_TRUE(g[1].scope_id);
        EXPECT_EQ(*g[1].scope_id, i + 1);
    }
    EXPECT_EQ(table().command_scopes.size(), 4u);
    // Counts over the whole table. The four found are the ones checked above, so no other command
    // carries a scope.
    std::size_t scoped = 0;
    for (const auto& [_, gs] : table().allowed)
        for (const auto& g : gs) scoped += g.scope_id ? 1 : 0;
    EXPECT_EQ(scoped, 4u);
}

TEST(ShellPermissions, InvocationTest) {
    struct Case {
        const char* name;
        Caller caller;
        bool allowed;
    };
    // shell|open is granted while execute and spawn are not, so a grant covers single commands and
    // not their plugin. The last two rows use a granted command, so their refusal can only come
    // from the caller.
    const Case cases[] = {
        {"plugin:sql|execute", kMainPage, true},
        {"plugin:sql|load", kMainPage, true},
        {"plugin:event|emit", kMainPage, true},
        {"plugin:shell|open", kMainPage, true},
        {"plugin:shell|execute", kMainPage, false},
        {"plugin:shell|spawn", kMainPage, false},
        {"plugin:process|exit", kMainPage, false},
        {"plugin:window|close", kMainPage, false},
        {"plugin:window|set_title", kMainPage, false},
        {"plugin:webview|create_webview", kMainPage, false},
        {"plugin:nothing|here", kMainPage, false},
        // Another window, or a page that is not one of ours, gets nothing.
        {"plugin:sql|load", {"settings", "settings", true, "korvel://localhost/"}, false},
        {"plugin:sql|load", {"main", "main", false, "https://example.com/"}, false},
    };
    for (const auto& c : cases) {
        auto r = check_invocation(table(), c.name, c.caller);
        EXPECT_EQ(bool(r), c.allowed) << c.name << " from " << c.caller.window << " " << c.caller.url;
        if (!r) {
            // The message is the same for an unknown command, an ungranted one and a wrong caller,
            // so it does not tell the page which it was.
            EXPECT_EQ(r.error(), std::string("Command ") + c.name + " not allowed by ACL");
        }
    }
}

TEST(ShellPermissions, HttpFetchScopeAdmitsOnlyTheUpdateHostOverHttps) {
    auto fetch = check_invocation(table(), "plugin:http|fetch", kMainPage);
    ASSERT_TRUE(fetch);
    // One of the two grants has no scope, yet it does not lift the limit: the refusals below still
    // hold for the combined scope.
    EXPECT_EQ(fetch->grants.size(), 2u);
    const auto& scope = fetch->command_scope;
    EXPECT_TRUE(url_in_scope(scope, "https://updates.example.test/desktop/linux-x86_64/latest.json"));
    EXPECT_FALSE(url_in_scope(scope, "http://updates.example.test/desktop/linux-x86_64/latest.json"));
    EXPECT_FALSE(url_in_scope(scope, "https://evil.test/updates.example.test/"));
    EXPECT_FALSE(url_in_scope(scope, "https://updates.example.test.evil.test/x"));

    ScopeLists with_deny = scope;
    // The path lies on the allowed host, so it is the deny value that refuses it.
    with_deny.deny.push_back(json{{"url", "https://updates.example.test/private/*"}});
    EXPECT_FALSE(url_in_scope(with_deny, "https://updates.example.test/private/key"));
}

TEST(ShellPermissions, UnknownPermissionIsAContextFault) {
    Capability cap = main_capability("h");
    // The plugin exists but the permission does not. resolve must fail as a whole and name it,
    // since dropping it quietly would leave a table that differs from the capability.
    cap.permissions.push_back({"sql:allow-drop-everything", {}});
    auto r = resolve(cap, manifests());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("sql:allow-drop-everything"), std::string::npos);
}

TEST(ShellOpenRule, AcceptsOnlyTheFourSchemes) {
    const std::pair<const char*, bool> cases[] = {
        {"https://korvel.dev/docs", true}, {"http://localhost:3000", true}, {"mailto:team@korvel.dev", true},
        {"tel:12345", true},               {"/home/user/project", false},   {"file:///etc/passwd", false},
        {"https://", false},               {"https://x", false},            {"javascript:alert(1)", false},
        {"ftp://host/file", false},        {"HTTPS://korvel.dev", false},   {"", false},
    };
    for (const auto& [addr, ok] : cases) EXPECT_EQ(open_rule_accepts(addr), ok) << addr;
}

TEST(ShellOpenRule, AppOriginRecognition) {
    EXPECT_TRUE(is_app_url("korvel://localhost/"));
    EXPECT_TRUE(is_app_url("korvel://localhost/sessions/abc"));
    // Begins with the same text as the app's origin, but the host runs on past "localhost", so a
    // plain prefix test without the closing slash would let it in.
    EXPECT_FALSE(is_app_url("korvel://localhost.evil/"));
    EXPECT_FALSE(is_app_url("korvel://other/"));
    EXPECT_FALSE(is_app_url("file:///tmp/dropped.txt"));
    EXPECT_FALSE(is_app_url("https://localhost/"));
    EXPECT_FALSE(is_app_url("about:blank"));
}

TEST(ShellContext, ContextHoldsTheFixedIdentity) {
    // Static, so the pointers in the asset table stay valid however long the context keeps them.
    static const unsigned char page[] = {0};
    static const EmbeddedAsset entries[] = {{"/index.html", page, 1}};
    AssetTable assets{entries, 1, nullptr, 0};
    auto ctx = generate_context(assets);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->config.product_name, "Korvel Desktop");
    EXPECT_EQ(ctx->config.identifier, "com.korvel.desktop");
    EXPECT_EQ(ctx->package.version.major, 0u);
    EXPECT_EQ(ctx->package.version.minor, 1u);
    EXPECT_EQ(ctx->package.version.patch, 34u);
    EXPECT_EQ(ctx->package.package_name, "korvel-desktop");
    ASSERT_EQ(ctx->config.windows.size(), 1u);
    EXPECT_EQ(ctx->config.windows[0].label, "main");
    EXPECT_EQ(ctx->config.windows[0].width, 1024.0);
    EXPECT_EQ(ctx->config.windows[0].height, 768.0);
    EXPECT_EQ(ctx->config.sql_preload, std::vector<std::string>{"sqlite:korvel.db"});
    EXPECT_EQ(ctx->config.updater_pubkey.size(), 152u);
    // 4096 bytes make 1024 pixels of four bytes. The loop starts at 3 and steps by 4, so it visits
    // the last byte of each pixel, the alpha, which must be 255 for an opaque icon.
    ASSERT_EQ(ctx->window_icon.size(), 4096u);
    for (std::size_t i = 3; i < ctx->window_icon.size(); i += 4) ASSERT_EQ(ctx->window_icon[i], 255) << i;
    // Top-left corner is the dark plate.
    EXPECT_EQ(ctx->window_icon[0], 0x1a);

    // The count decides, not the pointer: with 0 entries there is no "/index.html", and no context
    // can be made.
    AssetTable empty{entries, 0, nullptr, 0};
    EXPECT_FALSE(generate_context(empty));
}

TEST(ShellContext, VersionParsing) {
    // Exactly three plain numbers are accepted. "0.01.3" fails on its leading zero, and
    // "0.1.34-beta" is refused although semantic versioning itself allows such a suffix.
    EXPECT_TRUE(parse_semver("0.1.34"));
    for (const char* bad : {"", "0.1", "0.1.34.1", "0.01.3", "a.b.c", "0.1.34-beta", "1..2"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace korvel::shell
