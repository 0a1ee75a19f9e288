#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/strict_record.hpp"

#include <algorithm>

using namespace korvel;
namespace sr = korvel::strict_record;

namespace {

// {"name": text (required), "count": u32, "big": integer, "ratio": number,
//  "on": flag, "tags": [text], "any": value, "inner": {"x": text}, "table": {k: u32}}
const sr::Shape& shape() {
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

std::string nested(const char* open, const char* close, int levels, const char* middle = "1") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += middle;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

// A source giving `text` `step` bytes at a time.
sr::Source pieces_of(std::string text, std::size_t step) {
    return [text = std::move(text), step, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
        std::size_t n = std::min({step, cap, text.size() - at});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
    };
}

}  // namespace

TEST(StrictRecord, AcceptsWhatTheShapeListsAndKeepsOnlyThat) {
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
    static const sr::Shape item = sr::record({{"v", &sr::any_value(), true}});
    static const sr::Shape items = sr::streamed_list_of(item);
    static const sr::Shape doc = sr::record({{"name", &sr::text(), true}, {"items", &items, true}});
    std::vector<std::string> seen;
    sr::Options options;
    options.element_values = 4;  // the element, "v" and two inside it
    options.on_element = [&](json& e, const json& outer) -> Status {
        seen.push_back(e.dump() + " " + outer.value("name", "?"));
        if (e["v"] == "fail") return err(ErrorCode::Io, "handler failed");
        return {};
    };
    const std::string text = R"({"name":"n","items":[{"v":1},{"v":[2,3]},{"v":{"k":"x"}}]})";
    auto r = sr::read(pieces_of(text, 2), doc, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"items":[],"name":"n"})");
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"v":1} n)", R"({"v":[2,3]} n)", R"({"v":{"k":"x"}} n)"}));

    auto over = sr::read(R"({"items":[{"v":[1,2,3]}],"name":"n"})", doc, options);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "an element holding more than 4 values at line 1 column 21");
    auto failed = sr::read(R"({"items":[{"v":"fail"}],"name":"n"})", doc, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.code(), ErrorCode::Io);
    EXPECT_EQ(failed.error(), "handler failed");
    sr::Source broken = [](char*, std::size_t) -> Result<std::size_t> { return err(ErrorCode::Timeout, "stopped"); };
    auto stopped = sr::read(broken, doc, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.code(), ErrorCode::Timeout);
}
