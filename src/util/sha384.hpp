#pragma once
// SHA-384 (FIPS 180-4) for the migration checksums: computing them through
// OpenSSL initialised the whole library on every start for 20 short texts.

#include <string>
#include <string_view>

namespace korvel::sha384 {

// The 48-byte digest as raw bytes.
std::string digest(std::string_view data);

}  // namespace korvel::sha384
