#include "util/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace korvel::digest {
namespace {

std::string run(std::string_view data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fails only without memory or without the default provider: nothing
    // that hashes could go on then.
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return run(data, EVP_sha256()); }

std::string sha384(std::string_view data) { return run(data, EVP_sha384()); }

std::string hex(std::string_view raw) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xf]);
    }
    return out;
}

}  // namespace korvel::digest
