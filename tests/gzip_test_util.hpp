/*
 * Inflates gzip data, directly or after Base64 decoding, so that tests can compare the plain text;
 * failures are reported as gtest expectations.
 */
#pragma once
// Reading back what the code under test gzipped (and Base64-encoded).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>

namespace korvel::test {

inline std::string gunzip(const std::string& gz) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    char buf[1 << 16];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    // Input cut short ends the loop with Z_BUF_ERROR, so it fails here.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

inline std::string gunzip_base64(const std::string& b64) {
    std::string gz(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(gz.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GE(n, 0);
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding's bytes too.
    std::size_t pad = b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 2 : !b64.empty() && b64.back() == '=' ? 1 : 0;
    // Eight characters ending in "==" decode to n = 6, and dropping 2 leaves the 4 real bytes.
    gz.resize(static_cast<std::size_t>(n) - pad);
    return gunzip(gz);
}

}  // namespace korvel::test
