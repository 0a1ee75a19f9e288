// Value conversions, the body serialisation and the byte encodings the
// server relies on.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gzip_test_util.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/wire.hpp"

using namespace korvel;
using namespace korvel::upload_queue;
using korvel::test::gunzip;

// Inputs are milliseconds since the Unix epoch. The fraction is left out when zero and otherwise
// has three digits, so 1120 ends in .120. Negative times round down to the second: -1 is second -1
// plus 999 ms, hence 23:59:59.999 of the day before. Years outside 0 to 9999 carry a sign, and
// 253402300800000 is the first instant of year 10000.
TEST(UploadWire, TimeTexts) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1234, "1970-01-01T00:00:01.234+00:00"},
        {1120, "1970-01-01T00:00:01.120+00:00"},
        {-1, "1969-12-31T23:59:59.999+00:00"},
        {1714555800250, "2024-05-01T09:30:00.250+00:00"},
        {253402300800000, "+10000-01-01T00:00:00+00:00"},
        {-62167219200001, "-0001-12-31T23:59:59.999+00:00"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(wire::time_text(ms), text) << ms;
    EXPECT_TRUE(wire::time_text(std::optional<std::int64_t>()).is_null());
}

TEST(UploadWire, ListIntegerListAndParsedJson) {
    // Splits at every comma, trims each piece and keeps empty ones: four commas give five entries,
    // the last from the trailing comma.
    EXPECT_EQ(wire::dump(wire::list_text("a, b,,c,")), R"(["a","b","","c",""])");
    EXPECT_EQ(wire::dump(wire::list_text("")), R"([""])");
    // U+3000 and U+00A0 are white space too; U+200B is not.
    EXPECT_EQ(wire::dump(wire::list_text("\xe3\x80\x80x\xc2\xa0,\xe2\x80\x8by")), "[\"x\",\"\xe2\x80\x8by\"]");
    // A stray lead byte is no white space, nor is the letter after it.
    EXPECT_EQ(wire::dump(wire::list_text(" \xc2" "E ,x")), "[\"\xef\xbf\xbd" "E\",\"x\"]");
    // An absent value becomes null, not a list.
    EXPECT_TRUE(wire::list_text(std::nullopt).is_null());

    EXPECT_EQ(wire::dump(wire::integer_list("[3, 7]")), "[3,7]");
    EXPECT_EQ(wire::dump(wire::integer_list("[-2,9223372036854775807]")), "[-2,9223372036854775807]");
    // One bad element or any trailing text rejects the whole list. 18446744073709551615 is past
    // the signed 64-bit maximum accepted just above, and it is neither wrapped nor clamped.
    for (const char* bad : {"[3.5]", "3", "[\"1\"]", "[18446744073709551615]", "[1] x", "{"})
        EXPECT_TRUE(wire::integer_list(bad).is_null()) << bad;

    // Keys come out sorted at every level, the last duplicate wins (b is 3, not 1), and 1.0 stays
    // a real instead of becoming 1.
    EXPECT_EQ(wire::dump(wire::parsed_json(R"( {"b": 1, "a": {"d": [1.0, 2], "c": null}, "b": 3} )")),
              R"({"a":{"c":null,"d":[1.0,2]},"b":3})");
    EXPECT_TRUE(wire::parsed_json("{not json").is_null());
    EXPECT_TRUE(wire::parsed_json("1 2").is_null());
}

TEST(UploadWire, RealsAndStringsOnTheWire) {
    // Digits are the fewest that read back as the same double, so 0.1 stays short while
    // 0.30000000000000004 needs all of its digits. Whole values keep ".0". Plain notation covers
    // 1e15 and 1e-5; the exponent form begins at 1e16 and at 1e-6, without a plus sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {5.0, "5.0"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1.5e16, "1.5e16"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"},
        {123456789.125, "123456789.125"}, {1e300, "1e300"}, {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(wire::format_real(d), text) << d;
    // JSON has no way to write NaN or infinity, so both become null.
    EXPECT_TRUE(wire::real(std::nan("")).is_null());
    EXPECT_TRUE(wire::real(std::numeric_limits<double>::infinity()).is_null());

    json v = json::object();
    v["\xc3\xa9"] = 1;
    v["b"] = "q\"\\\n\x01/\xff";
    v["Z"] = json::array({2.0, nullptr, true});
    EXPECT_EQ(wire::dump(v), "{\"Z\":[2.0,null,true],\"b\":\"q\\\"\\\\\\n\\u0001/\xef\xbf\xbd\",\"\xc3\xa9\":1}");
}

TEST(UploadEncoding, GzipHeaderIsFixedAndTheStreamRoundTrips) {
    for (const std::string& input : {std::string(), std::string("{\"timestamp\":1}\n"), std::string(300000, 'x')}) {
        auto gz = compression::compress_file_content(input);
        ASSERT_TRUE(gz) << gz.error();
        // A gzip member has at least a 10-byte header and an 8-byte trailer.
        ASSERT_GE(gz->size(), 18u);
        // The modification time, bytes 4 to 7, is zero, so the header does not vary with the
        // clock. The explicit length 10 is needed because the literal holds NUL bytes.
        EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
        EXPECT_EQ(gunzip(*gz), input);
        if (input.empty()) {
            EXPECT_EQ(gz->substr(gz->size() - 8), std::string(8, '\0')) << "CRC and length are 0";
        }
    }
}

TEST(UploadEncoding, Base64DigestAndPercentEncoding) {
    // RFC 4648's test vectors, and the two letters past the alphanumerics.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                                 {"f", "Zg=="},
                                                                                 {"fo", "Zm8="},
                                                                                 {"foo", "Zm9v"},
                                                                                 {"foob", "Zm9vYg=="},
                                                                                 {"fooba", "Zm9vYmE="},
                                                                                 {"foobar", "Zm9vYmFy"},
                                                                                 {"\xfb\xff\xbf", "+/+/"}})
        EXPECT_EQ(base64_encode(in), out) << in;
    // 100 bytes encode to 136 characters, longer than the 76-character lines of MIME, so a
    // wrapping encoder would fail here.
    EXPECT_EQ(base64_encode(std::string(100, 'a')).find('\n'), std::string::npos);
    EXPECT_EQ(hashing::calculate_content_hash_sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hashing::calculate_content_hash_sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(percent_encode("a-Z.0_~"), "a-Z.0_~");
    // Everything outside the unreserved set is encoded byte by byte in upper-case hex: a space is
    // %20, not a plus, the slash is encoded too, and é gives two escapes.
    EXPECT_EQ(percent_encode("a&b#c d/\xc3\xa9"), "a%26b%23c%20d%2F%C3%A9");
}
