#pragma once
// The release manifest the update feed serves:
//   {"version", "notes", "pub_date", "platforms": {"<target>": {"url", "signature"}}}
// with "signature" the Base64 of a minisign signature file. Everything in
// it comes from the network and is checked before use.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/json_util.hpp"
#include "updater/minisign.hpp"

namespace korvel::updater {

struct Version {
    std::array<unsigned, 3> parts{};
    auto operator<=>(const Version&) const = default;
};

// "1.2.3" (a leading "v" allowed); no leading zeros, each part below 2^31.
Result<Version> parse_version(std::string_view text);
std::string version_text(const Version& v);

struct ReleaseManifest {
    Version version;
    std::string version_text;  // as normalised: "1.2.3"
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;            // https only
    std::string signature_text; // the decoded signature file
    Signature signature;
};

inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Parses the manifest and picks `target` ("linux-x86_64") from its
// platforms. Fails with a text that names the offending field.
Result<ReleaseManifest> parse_manifest(std::string_view body, std::string_view target);

// True for an absolute https URL without control characters or spaces.
bool is_https_url(std::string_view url);

}  // namespace korvel::updater
