#pragma once
// Base64 (RFC 4648: standard alphabet, padded, no line breaks), the one
// encoder of the program: upload bodies, packed transcripts, blobs and the
// fetch service's bodies for the page, the page's script hashes.

#include <string>
#include <string_view>

namespace korvel {

std::string base64_encode(std::string_view bytes);

}  // namespace korvel
