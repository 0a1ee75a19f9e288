#pragma once
// Byte-level encodings of the upload protocol: digests, gzip, Base64 and
// query-component escaping.

#include <string>
#include <string_view>

#include "error.hpp"
#include "net/http_client.hpp"
#include "util/base64.hpp"

namespace korvel::upload_queue {

namespace hashing {
// SHA-256 as 64 lower-case hex digits.
std::string calculate_content_hash_sha256(std::string_view bytes);
}  // namespace hashing

namespace compression {
// A gzip stream (level 6 unless told) whose header is exactly 1F 8B 08 00 00
// 00 00 00 00 FF: no name, no time, "unknown" system, so equal input gives
// equal output on every machine.
Result<std::string> compress_file_content(std::string_view bytes, int level = 6);
}  // namespace compression

using korvel::base64_encode;

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
using net::percent_encode;

}  // namespace korvel::upload_queue
