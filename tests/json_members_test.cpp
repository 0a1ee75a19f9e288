// The member reader must answer exactly what the full parse answers, for
// the keys it keeps: it sits under every session-file scan.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>

#include "json/json_util.hpp"

using namespace korvel;

namespace {

// The same names are passed to parse_json_members below. A key added in one place only would be
// compared without being kept, or kept without being compared.
const char* const kKeys[] = {"timestamp", "cwd", "payload"};

// Empty when both readers agree, else what differed.
std::string disagreement(std::string_view text) {
    auto part = parse_json_members(text, {"timestamp", "cwd", "payload"});
    auto full = parse_json_lenient(text);
    // Success is compared before anything else, so the checks below can assume that both readers
    // parsed the text or both refused it. When both refuse, the error texts have to match as well.
    if (part.ok() != full.ok()) return "success differs";
    if (!full) return part.error() == full.error() ? "" : "error differs: " + part.error() + " / " + full.error();
    if (!full->is_object()) return *part == *full ? "" : "non-object value differs";
    for (auto k : kKeys) {
        std::string key(k);
        // Presence is compared first because operator[] on a non-const object inserts a null for a
        // key that is absent. That would make a dropped member look like a null one.
        bool in_part = part->contains(key), in_full = full->contains(key);
        if (in_part != in_full) return "presence of " + key + " differs";
        if (in_full && (*part)[key] != (*full)[key]) return "value of " + key + " differs";
    }
    return "";
}

// Random JSON, weighted towards the shapes of session lines.
void random_value(std::mt19937& rng, std::string& out, int depth) {
    static const char* keys[] = {"timestamp", "cwd", "payload", "type", "message", "c\\u0077d", "", "id"};
    static const char* strings[] = {"2025-01-01T00:00:00Z", "/work/a b", "caf\xc3\xa9", "tab\\tquote\\\"",
                                    "\\u00e9\\ud83d\\ude00", "\\u0000", "", "x\\/y"};
    static const char* scalars[] = {"0", "-1", "12.5", "1e3", "-0.0", "true", "false", "null",
                                    "18446744073709551616", "123456789012345678901234567890"};
    // Of ten picks, three give an object, two an array, three a string and two a scalar.
    unsigned pick = rng() % 10;
    // Past depth 4 the pick is 5 to 9, which leaves only strings and scalars, so the recursion
    // ends.
    if (depth > 4) pick = 5 + rng() % 5;
    if (pick < 3) {
        out += '{';
        // Up to four members, with keys drawn independently, so duplicate keys turn up too.
        for (unsigned i = 0, n = rng() % 5; i < n; ++i) {
            if (i) out += ',';
            out += std::string("\"") + keys[rng() % 8] + "\":";
            random_value(rng, out, depth + 1);
        }
        out += '}';
    } else if (pick < 5) {
        out += '[';
        for (unsigned i = 0, n = rng() % 4; i < n; ++i) {
            if (i) out += ", ";
            random_value(rng, out, depth + 1);
        }
        out += ']';
    } else if (pick < 8) {
        out += std::string("\"") + strings[rng() % 8] + "\"";
    } else {
        out += scalars[rng() % 10];
    }
}

}  // namespace

TEST(JsonMembers, KeepsListedMembersWithTheirWholeValues) {
    auto v = parse_json_members(
        R"({"type":"user","cwd":"/w","payload":{"cwd":"/p","n":[1,{"a":null}]},"cwd":"/later","big":"x"})",
        {"timestamp", "cwd", "payload"});
    ASSERT_TRUE(v) << v.error();
    // The later "cwd" replaces the first, while the one inside payload stays because only
    // top-level members are filtered.
    EXPECT_EQ(*v, json::parse(R"({"cwd":"/later","payload":{"cwd":"/p","n":[1,{"a":null}]}})"));

    // Texts the skim leaves to the full parse (escaped keys, a number it
    // does not vouch for) keep only the listed members too.
    const std::pair<const char*, const char*> fallbacks[] = {
        {R"({"c\u0077d":"/w","big":"x"})", R"({"cwd":"/w"})"},
        {R"({"n":1E2,"timestamp":"t","big":[1,2]})", R"({"timestamp":"t"})"},
        {R"({"p1e400d":{"cwd":"/p"},"timestamp":1,"cwd":"a\"b","timesbi\r":"late-"})", R"({"timestamp":1,"cwd":"a\"b"})"},
    };
    for (auto [text, kept] : fallbacks) {
        auto f = parse_json_members(text, {"timestamp", "cwd", "payload"});
        ASSERT_TRUE(f) << text << ": " << f.error();
        EXPECT_EQ(*f, json::parse(kept)) << text;
    }
}

TEST(JsonMembers, AgreesWithTheFullParseOnEdgeCases) {
    const char* cases[] = {
        "", " ", "{}", " {} ", "[]", "\"text\"", "42", "null", "{", "{\"cwd\"", "{\"cwd\":}", "{\"cwd\":\"x\",}",
        "{\"cwd\":\"x\"} trailing", "{\"cwd\":\"x\"}\n", "{\"cwd\":01}", "{\"cwd\":-}", "{\"cwd\":1.}", "{\"cwd\":.5}",
        "{\"cwd\":1e400}", "{\"cwd\":1E2}", "{\"cwd\":tru}", "{\"cwd\":nul}", "{\"cwd\":\"a\nb\"}",
        "{\"cwd\":\"\\x\"}", "{\"cwd\":\"\\u12\"}", "{\"cwd\":\"\\ud800\"}", "{\"cwd\":\"\\udc00x\"}",
        "{\"cwd\":\"\\ud83d\\ude00\"}", "{\"c\\u0077d\":\"escaped key\"}", "{\"cwd\":\"\xc3\"}",
        "{\"cwd\":\"\xed\xa0\x80\"}", "{\"cwd\":\"\xf4\x90\x80\x80\"}", "{\"cwd\":\"\xc0\xaf\"}",
        "\xef\xbb\xbf{\"cwd\":\"bom\"}", "{\"a\":[[[[[[]]]]]],\"cwd\":[{}]}", "{\"cwd\" : \"spaced\" , \"x\" : 1 }",
        "{'cwd':'single'}", "{\"cwd\":\"x\"}{}", "{\"payload\":{\"cwd\":\"x\"}]",
    };
    for (const char* c : cases) EXPECT_EQ(disagreement(c), "") << c;

    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_EQ(disagreement("{\"cwd\":" + deep + "}"), "");
    // 400 digits are far beyond the range of a double, which ends near 1.8e308.
    std::string long_number(400, '7');
    EXPECT_EQ(disagreement("{\"cwd\":" + long_number + "}"), "");
}

// Random documents, then random damage: whatever the damage, both readers
// give the same answer.
TEST(JsonMembers, AgreesWithTheFullParseOnRandomAndDamagedText) {
    // The fixed seed gives the same documents on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::string damage = "{}[]\":,\\ u0e-.tfn\n\xc3\xa9\xff";
    for (int i = 0; i < 20000; ++i) {
        std::string text = "{";
        random_value(rng, text, 1);
        // The opening brace is cut off again and the value goes under cwd: "{12.5" becomes
        // {"cwd":12.5,"timestamp":"t"}.
        text = "{\"cwd\":" + text.substr(1) + ",\"timestamp\":\"t\"}";
        // Zero to two damages, so some documents stay whole. The check for empty text keeps the
        // modulo below from dividing by zero.
        for (unsigned d = 0, n = rng() % 3; d < n && !text.empty(); ++d) {
            std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, damage[rng() % damage.size()]); break;
                default: text[at] = damage[rng() % damage.size()]; break;
            }
        }
        ASSERT_EQ(disagreement(text), "") << text;
    }
}
