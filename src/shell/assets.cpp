/*
 * Turns a requested path into plain bytes from the embedded table, and builds the content policy
 * and origin list for a page. A lookup runs from candidate names through the binary search to
 * decompression, and takes the MIME type from the entry that answered. The policy is computed from
 * the page text, so it must be given the exact HTML that is served. The policy and the origin
 * script read the same origin array, and agree only if both get the same extra origin.
 */
#include "shell/assets.hpp"

#include <nlohmann/json.hpp>

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "logging.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace korvel::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    // The generator writes the entries sorted by path.
    std::size_t lo = 0, hi = count;
    // The search range is half-open, [lo, hi), so an empty table skips the loop. Entries must be
    // in byte order, leading "/" included, or existing paths can be missed.
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        int c = std::string_view(entries[mid].path).compare(path);
        if (c == 0) return &entries[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Suffixes are compared case-sensitively against the very end of the path, so "a.PNG" or
// "a.js?v=1" gets the generic binary type.
std::string mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err("Failed to decompress asset: out of memory");
    std::string out;
    std::size_t avail_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult r;
    // Each pass hands the decoder an empty 64 KiB buffer and appends only the part it filled.
    // Truncated input ends the loop with a "needs more input" result, which the success test below
    // turns into an error.
    do {
        char buf[65536];
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Freed before the results are tested, so the error returns below do not leak the decoder.
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return err("Failed to decompress asset: corrupt brotli stream");
    if (avail_in != 0) return err("Failed to decompress asset: trailing bytes after brotli stream");
    return out;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string sha256_source(std::string_view data) { return "'sha256-" + base64_encode(digest::sha256(data)) + "'"; }

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
    std::vector<std::string> out;
    // Lowercasing keeps the length, so offsets found in this copy also fit the original. Tags
    // match in any case, while the hash is taken over the original bytes, as the browser does.
    const std::string text = lower(html);
    std::size_t pos = 0;
    while ((pos = text.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = text.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::size_t close = text.find("</script", tag_end);
        if (close == std::string::npos) break;
        std::string_view attrs(text.data() + pos + 7, tag_end - pos - 7);
        // For "<script>a()</script>", tag_end is 7 and close is 11, so the three bytes from offset
        // 8, "a()", are hashed. Whitespace and line breaks inside the element count too.
        if (attrs.find("src") == std::string_view::npos)
            out.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
        pos = close;
    }
    return out;
}

std::string loopback_test_origin(const char* value) {
    if (!value) return {};
    std::string_view v = value;
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!v.starts_with(prefix)) return {};
    std::string_view port = v.substr(prefix.size());
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
    if (port.empty() || port.size() > 5) return {};
    unsigned n = 0;
    for (char c : port) {
        // Digits only up to the end: a trailing slash or path is refused, and the result can go
        // into the policy as a single source.
        if (c < '0' || c > '9') return {};
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return {};
    return std::string(v);
}

// The extra origin is inserted as given, so it must be one plain origin without spaces or
// semicolons.
std::string content_security_policy(std::string_view html, std::string_view extra_connect) {
    std::string scripts = "'self'";
    for (const auto& h : inline_script_hashes(html)) scripts += " " + h;
    std::string connect = "'self'";
    for (const char* origin : kAiServiceOrigins) connect += std::string(" ") + origin;
    if (!extra_connect.empty()) connect += " " + std::string(extra_connect);
    // Styles stay inline-capable for the page shell and the component
    // library; transcript HTML loses its style attributes before display.
    return "default-src 'self'; script-src " + scripts + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
           "font-src 'self' data:; connect-src " + connect + "; worker-src 'self'; object-src 'none'; frame-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

std::string connect_origins_script(std::string_view extra_connect) {
    nlohmann::json origins = nlohmann::json::array();
    for (const char* origin : kAiServiceOrigins) origins.push_back(origin);
    if (!extra_connect.empty()) origins.push_back(std::string(extra_connect));
    // The JSON dump doubles as a JavaScript array literal with its quoting done. Freezing the
    // array and locking the property keep page code from changing the list; running the script
    // twice in one window would throw, since the property cannot be redefined.
    return "Object.defineProperty(window, '__korvelConnectOrigins', { value: Object.freeze(" + origins.dump() +
           "), writable: false, configurable: false });";
}

Result<ServedAsset> lookup_asset(const AssetTable& table, std::string_view requested) {
    std::string path(requested);
    if (path.empty() || path == "/") path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    // "/settings" tries "settings", "settings.html", "settings/index.html" and then "index.html",
    // so a route known only to the page's own code still gets the shell. The leading slash is put
    // back for the search.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const std::string& cand = candidates[i];
        const EmbeddedAsset* e = table.find("/" + cand);
        if (!e) {
            if (i + 1 < std::size(candidates))
                logging::app_log(logging::Level::Debug, "korvel_desktop::assets",
                                 "Asset `" + cand + "` not found; fallback to " + candidates[i + 1]);
            continue;
        }
        auto body = brotli_decompress(e->data, e->size);
        // An entry that is found but does not decompress ends the lookup with an error; later
        // candidates are not tried.
        if (!body) return err(body.error());
        return ServedAsset{e->path, mime_for(e->path), std::move(body).value()};
    }
    return err("Asset " + std::string(requested) + " not found");
}

}  // namespace korvel::shell
