#pragma once
// The application context: fixed configuration, package information,
// embedded assets, window icon and the resolved permission table. Built
// once at start on a thread of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "version.hpp"

namespace korvel::shell {

inline constexpr const char* kAppScheme = "korvel";
inline constexpr const char* kAppOrigin = "korvel://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Korvel";
    double width = 1024.0;
    double height = 768.0;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_name = "Korvel Desktop";
    std::string version = kVersion;
    std::string identifier = "com.korvel.desktop";
    std::vector<WindowConfig> windows;
    std::string update_host;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    std::vector<std::string> sql_preload;
    bool shell_open = true;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    const AssetTable* assets = nullptr;
    std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA
    PermissionTable permissions;
};

Result<SemVer> parse_semver(const std::string& text);

// The host (and port) of the update feed's address.
std::string updater_host(std::string_view endpoint);

// The window icon: dark square, orange and green chevrons, green bar.
std::vector<std::uint8_t> render_window_icon();

// Builds the whole context; fails only on a fault of the built-in data.
Result<AppContext> generate_context(const AssetTable& assets);

// True for an address of the app's own embedded pages.
bool is_app_url(const std::string& uri);

// The open rule of the shell service: mailto:, tel:, http:// or https://,
// then a word character and at least one more character.
bool open_rule_accepts(const std::string& address);

}  // namespace korvel::shell
