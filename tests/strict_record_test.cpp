/*
 * Checks the strict JSON reader, which takes a text or a byte source, keeps what a shape lists and
 * refuses the rest with a message and a place. Most tests share one shape and feed the same
 * document both whole and in small pieces, since the result and the error must not depend on where
 * a piece ends. The later tests add a spool, to which long strings are diverted while the record
 * holds a reference. Such a reference can be read only with the spool that took the text, so the
 * spool has to outlive the checks on the record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/strict_record.hpp"

#include <algorithm>

using namespace korvel;
namespace sr = korvel::strict_record;

namespace {

// {"name": text (required), "count": u32, "big": integer, "ratio": number,
//  "on": flag, "tags": [text], "any": value, "inner": {"x": text}, "table": {k: u32}}
const sr::Shape& shape() {
    // The record refers to its parts by address, so the inner shapes are static and declared
    // before the shape that uses them. The last member of an entry says whether the key is
    // required.
    static const sr::Shape inner = sr::record({{"x", &sr::text(), true}});
    static const sr::Shape tags = sr::list_of(sr::text());
    static const sr::Shape table = sr::map_of(sr::u32());
    static const sr::Shape s = sr::record({
        {"name", &sr::text(), true},
        {"count", &sr::u32(), false},
        {"big", &sr::integer(), false},
        {"ratio", &sr::number(), false},
        {"on", &sr::flag(), false},
        {"tags", &tags, false},
        {"any", &sr::any_value(), false},
        {"inner", &inner, false},
        {"table", &table, false},
    });
    return s;
}

// With `[`, `]` and 2 levels this gives `[[1]]`; the middle value adds no container of its own.
std::string nested(const char* open, const char* close, int levels, const char* middle = "1") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += middle;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

// A source giving `text` `step` bytes at a time.
sr::Source pieces_of(std::string text, std::size_t step) {
    // The lambda owns the text and its position, so it is mutable and good for one read. At the
    // end of the text `text.size() - at` is 0, and the returned 0 tells the reader that the input
    // is over.
    return [text = std::move(text), step, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
        std::size_t n = std::min({step, cap, text.size() - at});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
    };
}

}  // namespace

TEST(StrictRecord, AcceptsWhatTheShapeListsAndKeepsOnlyThat) {
    // The numbers sit at the edges of their types: 4294967295 is the largest u32 and
    // -9223372036854775808 the smallest signed 64-bit integer. The integer 2 is kept as 2.0
    // because `ratio` is a number. Repeated keys are let through inside `any`, where the last one
    // wins, and among unlisted keys, which are dropped; `skip` inside `inner` is dropped too.
    auto r = sr::read(
        " \t\r\n{\"name\":\"n\",\"count\":4294967295,\"big\":-9223372036854775808,\"ratio\":2,\"on\":false,"
        "\"tags\":[\"a\",\"b\"],\"any\":{\"b\":1,\"a\":[null,{\"k\":1,\"k\":2}]},\"inner\":{\"x\":\"y\",\"skip\":[]},"
        "\"table\":{\"h1\":1,\"h2\":2},\"unlisted\":{\"deep\":[[[{\"u\":1,\"u\":2}]]]},\"unlisted\":3}\n\n",
        shape());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"any":{"a":[null,{"k":2}],"b":1},"big":-9223372036854775808,"count":4294967295,"inner":{"x":"y"},)"
              R"("name":"n","on":false,"ratio":2.0,"table":{"h1":1,"h2":2},"tags":["a","b"]})");
    // Null and missing optional keys are both absent.
    auto nulls = sr::read(R"({"name":"n","count":null,"any":null,"inner":null,"tags":null})", shape());
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->dump(), R"({"name":"n"})");
}

TEST(StrictRecord, RefusesWithTheProblemAndItsPlace) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The column is that of the last byte read when the problem is known. In
    // `{"name":"a","count":-1}` the value fills columns 21 and 22, so the error says 22; a missing
    // field is noticed at the closing brace, a wrong container at its opening bracket.
    const Case cases[] = {
        {R"({})", "missing field `name` at line 1 column 2"},
        {"{\n  \"name\": null}", "invalid type for `name`: null, expected a string at line 2 column 14"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","count":-1})", "number out of range for `count`: -1, expected an integer from 0 to 4294967295 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})", "number out of range for `count`: 4294967296, expected an integer from 0 to 4294967295 at line 1 column 30"},
        {R"({"name":"a","count":1.5})", "invalid type for `count`: a number with a fraction or exponent, expected an integer from 0 to 4294967295 at line 1 column 23"},
        {R"({"name":"a","count":1e3})", "invalid type for `count`: a number with a fraction or exponent, expected an integer from 0 to 4294967295 at line 1 column 23"},
        {R"({"name":"a","count":"1"})", "invalid type for `count`: a string, expected an integer from 0 to 4294967295 at line 1 column 23"},
        {R"({"name":"a","big":9223372036854775808})", "number out of range for `big`: 9223372036854775808, expected a signed 64-bit integer at line 1 column 37"},
        {"{\"name\":\"a\",\n\"big\":1e400}", "number overflow parsing '1e400' at line 2 column 11"},
        {R"({"name":"a","tags":["x",2]})", "invalid type for an element of `tags`: an integer, expected a string at line 1 column 25"},
        {R"({"name":"a","tags":{}})", "invalid type for `tags`: an object, expected an array at line 1 column 20"},
        {R"({"name":"a","inner":{}})", "missing field `x` at line 1 column 22"},
        {R"({"name":"a","table":{"h":1,"h":2}})", "duplicate key `h` at line 1 column 30"},
        {R"([])", "invalid type for the document: an array, expected an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = sr::read(c.text, shape());
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        // Read in pieces, the place is the same.
        auto pieces = sr::read(pieces_of(c.text, 3), shape());
        ASSERT_FALSE(pieces) << c.text;
        EXPECT_EQ(pieces.error(), c.error) << c.text;
    }
    // Syntax errors and trailing values come from the JSON reader, with its position.
    for (const char* text : {R"({"name":"a"} {})", R"({"name":"a",})", "{\"name\":\"a\xff\"}"}) {
        auto r = sr::read(text, shape());
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
    }
}

TEST(StrictRecord, DepthCountsKeptContainersOnly) {
    // The document is level 1, "any" opens level 2.
    sr::Options options;
    options.refuse_depth = 8;
    // Six arrays under the document make 1 + 6 = 7 levels, which pass. The seventh array opens
    // level 8, and reaching `refuse_depth` is already refused.
    auto ok = sr::read(R"({"name":"a","any":)" + nested("[", "]", 6) + "}", shape(), options);
    EXPECT_TRUE(ok) << ok.error();
    auto deep = sr::read(R"({"name":"a","any":)" + nested("[", "]", 7) + "}", shape(), options);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().rfind("nesting 8 levels deep at line 1", 0), 0u) << deep.error();
    // A skipped value may nest as deep as it likes without being built.
    auto skipped = sr::read(R"({"name":"a","unlisted":)" + nested("{\"k\":", "}", 100000) + "}", shape(), options);
    EXPECT_TRUE(skipped) << skipped.error();
}

// A streamed list hands each element on as it is read, with the record read
// so far, and is never kept; an element past its value budget, or a failing
// handler or source, ends the read with that error.
TEST(StrictRecord, StreamedListElementsAreHandedOnOneByOne) {
    // Static for the same reason as in `shape()`: the list and the document hold the addresses of
    // the shapes they are made of.
    static const sr::Shape item = sr::record({{"v", &sr::any_value(), true}});
    static const sr::Shape items = sr::streamed_list_of(item);
    static const sr::Shape doc = sr::record({{"name", &sr::text(), true}, {"items", &items, true}});
    std::vector<std::string> seen;
    sr::Options options;
    options.element_values = 4;  // the element, "v" and two inside it
    // The outer record holds just the fields read before the list. The name shows up in `seen`
    // because it precedes `items` in the text; with the keys the other way round the handler would
    // get "?".
    options.on_element = [&](json& e, const json& outer) -> Status {
        seen.push_back(e.dump() + " " + outer.value("name", "?"));
        if (e["v"] == "fail") return err(ErrorCode::Io, "handler failed");
        return {};
    };
    const std::string text = R"({"name":"n","items":[{"v":1},{"v":[2,3]},{"v":{"k":"x"}}]})";
    auto r = sr::read(pieces_of(text, 2), doc, options);
    ASSERT_TRUE(r) << r.error();
    // The key stays, with an empty array: the elements went to the handler and the record does not
    // hold them.
    EXPECT_EQ(r->dump(), R"({"items":[],"name":"n"})");
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"v":1} n)", R"({"v":[2,3]} n)", R"({"v":{"k":"x"}} n)"}));

    // The element, its array and the numbers 1 and 2 use up the budget of 4. The 3 would be the
    // fifth value, and it stands at column 21.
    auto over = sr::read(R"({"items":[{"v":[1,2,3]}],"name":"n"})", doc, options);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "an element holding more than 4 values at line 1 column 21");
    // A handler's error comes back with its own code and text and gets no line or column added;
    // the code of a failing source is passed on in the same way.
    auto failed = sr::read(R"({"items":[{"v":"fail"}],"name":"n"})", doc, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.code(), ErrorCode::Io);
    EXPECT_EQ(failed.error(), "handler failed");
    sr::Source broken = [](char*, std::size_t) -> Result<std::size_t> { return err(ErrorCode::Timeout, "stopped"); };
    auto stopped = sr::read(broken, doc, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.code(), ErrorCode::Timeout);
}

namespace {

// The text read in pieces of `step` bytes, long Text strings to a spool.
Result<json> read_diverting(const std::string& text, std::size_t step, sr::Spool& spool, std::size_t over = 8) {
    // The source captures the position and the text by reference, which holds because `sr::read`
    // has finished before this function returns.
    std::size_t at = 0;
    sr::Source pieces = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
        std::size_t n = std::min({step, cap, text.size() - at});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
    };
    sr::Options o;
    o.spool = &spool;
    o.divert_over = over;
    return sr::read(pieces, shape(), o);
}

// Takes a reference or a plain string, so callers need not know whether a text was diverted.
// Errors are returned as text too and thus show up in the failed comparison.
std::string whole_text(const sr::Spool& spool, const json& v) {
    auto ref = sr::text_ref(v);
    if (!ref) return v.is_string() ? v.get<std::string>() : "(not a text)";
    auto t = sr::text_prefix(spool, *ref, SIZE_MAX);
    return t ? *t : "(error: " + t.error() + ")";
}

// The written form arrives in chunks that are joined here. It must equal what `dump()` gives for
// the same string held in memory, quotes and escapes included.
std::string quoted(const sr::Spool& spool, const json& v) {
    auto ref = sr::text_ref(v);
    if (!ref) return v.dump();
    std::string out;
    auto s = sr::write_quoted(spool, *ref, [&](std::string_view p) { out += p; });
    return s ? out : "(error: " + s.error() + ")";
}

}  // namespace

// A long Text string read in pieces with a spool comes out as a reference
// whose text, and whose written form, are those of the string read whole;
// short ones, kept values, raw ones and keys are read as ever.
TEST(StrictRecord, LongTextsGoToTheSpoolAndReadBackAsTheyWere) {
    // The raw literals leave the escapes in the document for the reader to decode. The last two
    // stay under the limit of 8 bytes and must not be diverted.
    const std::vector<std::string> texts = {
        "0123456789abcdef0123",                                   // plain, just over
        R"(tab\tquote\"slash\/back\\nl\n ctl\u0001\u001f end)",   // every escape
        R"(\u00e9\u20ac\ud83d\ude00 pair and \uD834\uDD1E upper)",  // \u, surrogate pairs
        "multi é € 😀 😀 😀 bytes across every piece boundary",
        "short",
        "",
    };
    for (const auto& t : texts) {
        // The same text is placed in five spots: a field, a list element, inside a kept value,
        // under an unlisted key and in an inner record. Only the first, second and last of these
        // may become references.
        const std::string doc = R"({"name":")" + t + R"(","tags":[")" + t + R"(","x"],"any":{"k":")" + t +
                                R"("},"skipped":[")" + t + R"("],"inner":{"x":")" + t + R"("}})";
        auto whole = sr::read(doc, shape());
        ASSERT_TRUE(whole) << t << ": " << whole.error();
        // Steps of 1, 3 and 7 bytes cut escapes, surrogate pairs and multibyte characters at
        // different points; 64 KiB is more than the whole document.
        for (std::size_t step : {1, 3, 7, 64 * 1024}) {
            auto spool = sr::Spool::open(::testing::TempDir());
            ASSERT_TRUE(spool) << spool.error();
            auto got = read_diverting(doc, step, *spool);
            ASSERT_TRUE(got) << t << " by " << step << ": " << got.error();
            // This is the size as written, escapes included. It serves here because the texts are
            // over 8 bytes both written and decoded, or under it in both.
            const bool long_one = t.size() > 8;
            EXPECT_EQ(sr::text_ref((*got)["name"]).has_value(), long_one) << t;
            // The same place is picked from the plain read by comparing addresses, as the loop
            // runs over pointers into `got`.
            for (const json* pair : {&(*got)["name"], &(*got)["tags"][0], &(*got)["inner"]["x"]}) {
                const json& expected = pair == &(*got)["name"]      ? (*whole)["name"]
                                       : pair == &(*got)["tags"][0] ? (*whole)["tags"][0]
                                                                     : (*whole)["inner"]["x"];
                EXPECT_EQ(whole_text(*spool, *pair), expected.get<std::string>()) << t << " by " << step;
                EXPECT_EQ(quoted(*spool, *pair), expected.dump()) << t << " by " << step;
            }
            EXPECT_EQ((*got)["any"], (*whole)["any"]) << t;  // a kept value holds its strings
            EXPECT_EQ((*got)["tags"][1], "x");
        }
    }
}

// What the library refuses in a string is refused when it goes to the
// spool too, with the place of the fault; a long key is refused either way.
TEST(StrictRecord, ALongTextIsCheckedAsTheLibraryChecksIt) {
    // Sixteen bytes are twice the limit of 8, so the fault comes when the string is already too
    // long to stay in the record.
    const std::string pad = "0123456789abcdef";
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"control character", pad + "\x01"},
        {"invalid escape", pad + R"(\x)"},
        {"invalid \\u", pad + R"(\u12g4)"},
        {"lone high surrogate", pad + R"(\ud83d end)"},
        {"high then other escape", pad + R"(\ud83d\n)"},
        {"lone low surrogate", pad + R"(\ude00)"},
        {"high at the end", pad + R"(\ud83d)"},
        {"overlong", pad + "\xC0\x80"},
        {"encoded surrogate", pad + "\xED\xA0\x80"},
        {"past U+10FFFF", pad + "\xF4\x90\x80\x80"},
        {"bad lead", pad + "\xF5\x80\x80\x80"},
        {"cut sequence", pad + "\xE2\x82"},
    };
    for (const auto& [name, t] : faults) {
        const std::string doc = R"({"name":")" + t + R"("})";
        // The plain read comes first to show that the library itself refuses the text, which is
        // what the spooled read is measured against.
        EXPECT_FALSE(sr::read(doc, shape())) << name;
        for (std::size_t step : {1, 5, 64 * 1024}) {
            auto spool = sr::Spool::open(::testing::TempDir());
            ASSERT_TRUE(spool);
            auto got = read_diverting(doc, step, *spool);
            ASSERT_FALSE(got) << name << " by " << step;
            EXPECT_NE(got.error().find("line 1 column"), std::string::npos) << got.error();
        }
    }
    // A fault after a text kept aside is placed where it is in the text.
    for (const std::string& doc : {R"({"name":")" + pad + R"(" "count":1})", R"({"name":")" + pad + R"(", "count":1x})",
                                  R"({"name":")" + pad + R"(", "count":1.5})"}) {
        auto whole = sr::read(doc, shape());
        ASSERT_FALSE(whole) << doc;
        auto spool = sr::Spool::open(::testing::TempDir());
        ASSERT_TRUE(spool);
        auto got = read_diverting(doc, 5, *spool);
        ASSERT_FALSE(got) << doc;
        EXPECT_EQ(got.error(), whole.error());
    }

    auto spool = sr::Spool::open(::testing::TempDir());
    ASSERT_TRUE(spool);
    // The input ends after 32 characters of the string with no quote, so the end of the source
    // itself has to be reported as the fault.
    auto unterminated = read_diverting(R"({"name":")" + pad + pad, 4, *spool);
    ASSERT_FALSE(unterminated);
    EXPECT_NE(unterminated.error().find("closing quote"), std::string::npos) << unterminated.error();

    sr::Options small_keys;
    // The key has 16 bytes and lies inside `any`, so the limit of 10 holds for kept values as
    // well. With the default options the same key is accepted.
    small_keys.key_bytes = 10;
    const std::string long_key = R"({"name":"n","any":{")" + pad + R"(":1}})";
    EXPECT_FALSE(sr::read(long_key, shape(), small_keys));
    EXPECT_TRUE(sr::read(long_key, shape()));
    std::size_t at = 0;
    sr::Source pieces = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
        std::size_t n = std::min({std::size_t{3}, cap, long_key.size() - at});
        std::copy_n(long_key.data() + at, n, buf);
        at += n;
        return n;
    };
    // The key is also longer than `divert_over`, yet it must be refused and not diverted:
    // references stand for text values, not for keys.
    small_keys.spool = &*spool;
    small_keys.divert_over = 4;
    auto refused = sr::read(pieces, shape(), small_keys);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("a key longer than 10 bytes"), std::string::npos) << refused.error();
}

TEST(StrictRecord, ATextPrefixEndsAtACharacterBoundary) {
    auto spool = sr::Spool::open(::testing::TempDir());
    ASSERT_TRUE(spool);
    // Decoded, the text has 13 bytes: `ab` ends at 2, the euro sign at 5, the emoji at 9, `cd` at
    // 11 and the escaped letter at 13. The limit of 2 sends it to the spool.
    auto got = read_diverting(R"({"name":"ab€😀cd\u00e9"})", 2, *spool, 2);
    ASSERT_TRUE(got) << got.error();
    auto ref = sr::text_ref((*got)["name"]);
    ASSERT_TRUE(ref);
    // A limit inside a character drops that character whole: 3 and 4 fall within the euro sign and
    // give `ab`, and 8 is one byte short of the emoji's end. A limit beyond the text gives all of
    // it.
    const std::vector<std::pair<std::size_t, std::string>> cuts = {
        {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab€"}, {8, "ab€"}, {9, "ab€😀"}, {100, "ab€😀cdé"}};
    for (const auto& [max, expected] : cuts) {
        auto p = sr::text_prefix(*spool, *ref, max);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, expected) << max;
    }
    // The reference points into the first spool. Another one, into which nothing was written, has
    // to answer with an error and not with an empty text.
    auto other = sr::Spool::open(::testing::TempDir());
    ASSERT_TRUE(other);
    EXPECT_FALSE(sr::text_prefix(*other, *ref, 10));
}
