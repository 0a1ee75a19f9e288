/*
 * Checks the SHA-384 digest against fixed hex vectors and against OpenSSL on pseudo-random inputs,
 * comparing as hex so that a mismatch prints readably.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "util/sha384.hpp"

using namespace korvel;

namespace {

std::string hex(const std::string& raw) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string reference(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha384(), nullptr);
    // The explicit length keeps zero bytes inside the raw digest.
    return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

TEST(Sha384, KnownVectors) {
    EXPECT_EQ(hex(sha384::digest("")),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    EXPECT_EQ(hex(sha384::digest("abc")),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// Every length around the one- and two-block padding edges, against OpenSSL.
TEST(Sha384, MatchesOpenSslAcrossBlockEdges) {
    std::mt19937 rng(7);
    // Padding needs 17 bytes of a 128-byte block, so 111 bytes still fit one block and 112 need
    // two; likewise 239 and 240.
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        ASSERT_EQ(hex(sha384::digest(data)), hex(reference(data))) << "length " << n;
    }
}
