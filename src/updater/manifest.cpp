/*
 * Checks an update manifest field by field and copies the accepted values into a ReleaseManifest.
 * The first failed check ends the parse with an error, so a caller gets a complete result or none.
 * The version, URL and signature each pass through their own check before they are stored, and
 * only the entry for the requested target is looked at.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "net/http_client.hpp"

namespace korvel::updater {

namespace {

// These limits count bytes, not characters, and a value exactly at its limit is accepted.
constexpr std::size_t kMaxNotes = 64u << 10;
constexpr std::size_t kMaxUrl = 4096;
constexpr std::size_t kMaxSignatureBase64 = 12u << 10;
constexpr std::size_t kMaxDate = 64;

// Errors from nested parsers are wrapped here too, so a bad version reads "Invalid release
// manifest: Invalid version: ...".
Error bad(const std::string& what) { return err(ErrorCode::InvalidInput, "Invalid release manifest: " + what); }

}  // namespace

Result<Version> parse_version(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    Version v;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    for (int i = 0; i < 3; ++i) {
        unsigned n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        // from_chars takes no sign or leading space and reports overflow through ec. The next == p
        // test must come before *p is read, since p may equal end there. "0" passes, but "01"
        // fails because it spans two characters.
        if (ec != std::errc() || next == p || n > 0x7fffffffu || (*p == '0' && next - p > 1))
            return err(ErrorCode::InvalidInput, "Invalid version: " + std::string(text.substr(0, 64)));
        v.parts[static_cast<std::size_t>(i)] = n;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return err(ErrorCode::InvalidInput, "Invalid version: " + std::string(text.substr(0, 64)));
            ++p;
        }
    }
    if (p != end) return err(ErrorCode::InvalidInput, "Invalid version: " + std::string(text.substr(0, 64)));
    return v;
}

std::string version_text(const Version& v) {
    return std::to_string(v.parts[0]) + "." + std::to_string(v.parts[1]) + "." + std::to_string(v.parts[2]);
}

bool is_https_url(std::string_view url) {
    // The lower bound guarantees that the eight scheme characters and url[8] exist for the reads
    // below.
    if (url.size() > kMaxUrl || url.size() <= 8) return false;
    if (!net::equals_ignoring_case(url.substr(0, 8), "https://")) return false;
    for (char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and be caught by the <= 0x20
        // test; the cast lets them through.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    // A host must follow the scheme.
    char first = url[8];
    return first != '/' && first != '?' && first != '#';
}

Result<ReleaseManifest> parse_manifest(std::string_view body, std::string_view target) {
    // Tested before parsing, so an oversized body never reaches the JSON parser.
    if (body.size() > kMaxManifestBytes) return bad("larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    auto parsed = parse_json_strict(body);
    if (!parsed) return bad(parsed.error());
    const ojson& m = *parsed;
    if (!m.is_object()) return bad("not a JSON object");

    ReleaseManifest out;
    auto version = m.find("version");
    if (version == m.end() || !version->is_string()) return bad("\"version\" must be a string");
    auto v = parse_version(version->get_ref<const std::string&>());
    if (!v) return bad(v.error());
    out.version = *v;
    // Rebuilt from the numbers rather than copied, so "v1.2.3" is stored as "1.2.3".
    out.version_text = updater::version_text(*v);

    // A missing key and an explicit null both leave the notes empty; another non-string type
    // rejects the whole manifest.
    if (auto n = m.find("notes"); n != m.end() && !n->is_null()) {
        if (!n->is_string()) return bad("\"notes\" must be a string");
        if (n->get_ref<const std::string&>().size() > kMaxNotes) return bad("\"notes\" is too long");
        out.notes = n->get<std::string>();
    }
    if (auto d = m.find("pub_date"); d != m.end() && !d->is_null()) {
        // Only type and length are checked; the text is not parsed as a date.
        if (!d->is_string() || d->get_ref<const std::string&>().size() > kMaxDate)
            return bad("\"pub_date\" must be a short string");
        out.pub_date = d->get<std::string>();
    }

    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object()) return bad("\"platforms\" must be an object");
    auto entry = platforms->find(std::string(target));
    // NotFound, unlike the InvalidInput used for malformed fields, lets a caller tell a missing
    // platform from a broken manifest.
    if (entry == platforms->end())
        return err(ErrorCode::NotFound, "The release manifest offers no package for " + std::string(target));
    if (!entry->is_object()) return bad("the platform entry must be an object");
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return bad("the platform's \"url\" must be a string");
    if (!is_https_url(url->get_ref<const std::string&>()))
        return bad("the package URL must be an https URL");
    out.url = url->get<std::string>();
    auto sig = entry->find("signature");
    if (sig == entry->end() || !sig->is_string()) return bad("the platform's \"signature\" must be a string");
    const auto& sig_b64 = sig->get_ref<const std::string&>();
    // Capping the encoded text also bounds the decoded form: 12 KiB of Base64 holds at most 9 KiB.
    if (sig_b64.size() > kMaxSignatureBase64) return bad("the signature is too long");
    auto sig_text = base64_decode(sig_b64);
    if (!sig_text) return bad("the signature is not valid Base64");
    // This reads the signature's structure only; no package is compared with it here.
    auto parsed_sig = parse_signature(*sig_text);
    if (!parsed_sig) return bad(parsed_sig.error());
    out.signature_text = std::move(sig_text).value();
    out.signature = std::move(parsed_sig).value();
    return out;
}

}  // namespace korvel::updater
