#include "util/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace korvel {

// OpenSSL's, not libsodium's: that one is constant-time, about seven times
// slower, and whole transcripts go through here.
std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups.
    constexpr std::size_t chunk = 3u << 28;
    std::size_t in = 0, at = 0;
    while (in < bytes.size()) {
        const std::size_t n = std::min(chunk, bytes.size() - in);
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                       reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                                       static_cast<int>(n)));
        in += n;
    }
    out.resize(at);
    return out;
}

}  // namespace korvel
