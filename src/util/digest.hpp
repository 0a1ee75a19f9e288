#pragma once
// SHA-256 and SHA-384 from OpenSSL, the one library the program takes its
// digests from. The first digest of a process sets up OpenSSL's providers
// (a few milliseconds); the store's migration checksums pay that at start.

#include <string>
#include <string_view>

namespace korvel::digest {

// The 32-byte SHA-256 digest as raw bytes.
std::string sha256(std::string_view data);
// The 48-byte SHA-384 digest as raw bytes.
std::string sha384(std::string_view data);

// Raw bytes as lower-case hexadecimal digits.
std::string hex(std::string_view raw);

// SHA-256 as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace korvel::digest
