#pragma once
// The interface's files, embedded brotli-compressed at build time, and the
// lookup that serves them (with the page shell as the last fallback).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel::shell {

struct EmbeddedAsset {
    const char* path;  // below the build output folder, with a leading "/"
    const unsigned char* data;
    std::size_t size;  // compressed size
};

struct AssetTable {
    const EmbeddedAsset* entries = nullptr;
    std::size_t count = 0;
    const char* const* script_hashes = nullptr;  // "'sha256-...'" per script file
    std::size_t script_hash_count = 0;

    const EmbeddedAsset* find(std::string_view path) const;
};

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string mime;
    std::string body;  // plain bytes
};

// The assets compiled into this program (generated source).
const AssetTable& embedded_assets();

std::string mime_for(std::string_view path);

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The hosts of the two AI services the interface calls itself.
inline constexpr const char* kAiServiceOrigins[] = {"https://api.anthropic.com",
                                                    "https://generativelanguage.googleapis.com"};

// "'sha256-...'" of each inline script (a script element without src) of a page.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The policy every page of the app is served with: scripts only from the
// app itself (and the page's own inline scripts, by hash), connections only
// to the app and the two AI services, no plugins, frames or form posts.
// `extra_connect`: one more origin the page may connect to (the window tests'
// fake AI service); empty for none.
std::string content_security_policy(std::string_view html, std::string_view extra_connect = {});
// A script that hands the page the origins its policy lets it connect to
// besides its own (the AI services, and `extra_connect` when set): the page
// refuses an AI address the window would not reach where it is typed.
std::string connect_origins_script(std::string_view extra_connect = {});
// The origin of `KORVEL_TEST_AI_ORIGIN` when it is "http://127.0.0.1:<port>",
// else empty: the window honours it only under automation.
std::string loopback_test_origin(const char* value);

// Looks the requested path up with the fallbacks: path, path + ".html",
// path + "/index.html", "index.html". Not found only when even the page
// shell is missing.
Result<ServedAsset> lookup_asset(const AssetTable& table, std::string_view requested);

}  // namespace korvel::shell
