/*
 * Checks how a Gemini chat file is parsed and how the parsed session is turned into JSONL. Small
 * builders paste JSON fragments into a minimal valid session, so a case spells out just the part
 * it is about. The text goes through parse_session, and its result is either inspected directly or
 * handed on to to_jsonl with an optional working directory. One test calls tool_result_content on
 * its own, and another compares a whole transcript with stored fixtures. Results are asserted
 * before they are dereferenced where a failed parse should report its error.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/gemini_code/chat_file.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
namespace gemini = korvel::providers::gemini_code;

namespace {

// Built from the source directory macro, so the fixtures are found whatever directory the test
// runs in.
const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini";

std::string session_with(const std::string& messages) {
    return R"({"sessionId":"s","projectHash":"h","startTime":"t0","lastUpdated":"t1","messages":[)" + messages + "]}";
}

// A final newline adds no empty entry, while a blank line in the middle is kept: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        // After an unterminated last line this is one past the end, which ends the loop.
        pos = nl + 1;
    }
    return out;
}

// The extra text lands right after the content value, so it must be empty or begin with a comma.
// Content stays empty, which matters to the conversion test: such a message yields no line of its
// own.
std::string message_with(const std::string& extra) {
    return R"({"id":"m","timestamp":"ts","type":"gemini","content":"")" + extra + "}";
}

}  // namespace

TEST(GeminiChatFile, GoldenTranscript) {
    auto text = read_file(kFixtures / "session-2025-03-09T10-00-golden.json");
    auto session = gemini::parse_session(text);
    ASSERT_TRUE(session) << session.error();
    auto out = gemini::to_jsonl(*session, std::string("/home/u/proj"));
    ASSERT_TRUE(out) << out.error();
    // Compared as whole text, so key order, spacing and line ends count as well as values.
    EXPECT_EQ(*out, read_file(kFixtures / "session-2025-03-09T10-00-golden.jsonl"));
}

// Each row changes one thing in an otherwise valid session. Repeats are judged by key: a second
// `id` is refused, while an unlisted `x` may appear twice.
TEST(GeminiChatFile, AcceptanceRules) {
    struct Case {
        std::string name, text;
        bool accepted;
        std::string error_part;
    };
    // Five counts without braces; the rows using it add `total` and the braces, so that `total` is
    // the one value at fault.
    const std::string tokens6 = R"("input":1,"output":2,"cached":3,"thoughts":4,"tool":5)";
    const std::vector<Case> cases = {
        {"no messages", session_with(""), true, ""},
        {"nulls read as absent",
         session_with(message_with(R"(,"toolCalls":null,"thoughts":null,"tokens":null,"model":null)")), true, ""},
        {"null call members",
         session_with(message_with(R"(,"toolCalls":[{"id":"c","name":"n","args":null,"result":null,"status":null}])")),
         true, ""},
        {"unlisted keys skipped", session_with(message_with(R"(,"x":{"y":[1,2]},"x":3)")), true, ""},
        {"trailing blank lines", session_with("") + "\n\n  \n", true, ""},
        {"content as parts", session_with(R"({"id":"m","timestamp":"ts","type":"user","content":[{"text":"hi"}]})"), false,
         "invalid type for `content`: an array"},
        {"result object", session_with(message_with(R"(,"toolCalls":[{"id":"c","name":"n","result":{}}])")), false,
         "invalid type for `result`: an object"},
        {"result text", session_with(message_with(R"(,"toolCalls":[{"id":"c","name":"n","result":"x"}])")), false,
         "invalid type for `result`"},
        {"tokens without tool", session_with(message_with(R"(,"tokens":{"input":1,"output":2,"cached":3,"thoughts":4,"total":5})")),
         false, "missing field `tool`"},
        {"total -1", session_with(message_with(",\"tokens\":{" + tokens6 + ",\"total\":-1}")), false, "`total`"},
        {"total 1.5", session_with(message_with(",\"tokens\":{" + tokens6 + ",\"total\":1.5}")), false, "`total`"},
        {"two ids", session_with(R"({"id":"a","id":"b","timestamp":"ts","type":"user","content":""})"), false,
         "duplicate field `id`"},
        {"missing projectHash", R"({"sessionId":"s","startTime":"t","lastUpdated":"t","messages":[]})", false,
         "missing field `projectHash`"},
        {"sessionId a number", R"({"sessionId":1,"projectHash":"h","startTime":"t","lastUpdated":"t","messages":[]})",
         false, "invalid type for `sessionId`"},
        {"second object", session_with("") + "\n" + session_with(""), false, "line 2"},
        {"thoughts not a list", session_with(message_with(R"(,"thoughts":{})")), false, "invalid type for `thoughts`"},
    };
    for (const auto& c : cases) {
        auto r = gemini::parse_session(c.text);
        EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << ": " << (r ? "" : r.error());
        if (!r) {
            // A fragment is searched for, so the rest of the message may change without breaking
            // the row.
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }

    // Kept apart: an empty thoughts list from none, a call's extra keys (the last repeat wins).
    auto s = gemini::parse_session(session_with(
        message_with(R"(,"thoughts":[],"toolCalls":[{"id":"c","name":"n","result":[],"a":1,"b":{"c":2},"a":3}])")));
    ASSERT_TRUE(s) << s.error();
    const auto& m = s->messages.at(0);
    ASSERT_TRUE(m.thoughts);
    EXPECT_TRUE(m.thoughts->empty());
    const auto& call = m.toolCalls->at(0);
    ASSERT_TRUE(call.result);
    // An empty result list stays present, whereas args, which the call never mentions, stays
    // unset.
    EXPECT_TRUE(call.result->empty());
    EXPECT_FALSE(call.args);
    // Three unlisted pairs are written but `a` repeats, leaving two entries: `a` goes from 1 to 3,
    // and `b` keeps its nested value.
    EXPECT_EQ(call.extra.size(), 2u);
    EXPECT_EQ(call.extra.at("a"), 3);
    EXPECT_EQ(call.extra.at("b").dump(), R"({"c":2})");
}

// A lone functionResponse part is unwrapped as far as it goes: to `output` if that key exists,
// even when null, else to `response`, else to the functionResponse value itself. Other lists,
// including one with two parts, come back whole.
TEST(GeminiChatFile, ToolResultValue) {
    struct Case {
        const char* result;
        const char* content;
    };
    const Case cases[] = {
        {R"([])", R"([])"},
        {R"([{"functionResponse":{"response":{"output":"text"}}}])", R"("text")"},
        {R"([{"functionResponse":{"response":{"output":null}}}])", "null"},
        {R"([{"functionResponse":{"response":{"output":{"b":1,"a":2}}}}])", R"({"a":2,"b":1})"},
        {R"([{"functionResponse":{"response":{"error":"x"}}}])", R"({"error":"x"})"},
        {R"([{"functionResponse":{"name":"n"}}])", R"({"name":"n"})"},
        {R"([{"functionResponse":"flat"}])", R"("flat")"},
        {R"(["text", 2])", R"(["text",2])"},
        {R"([{"other":1},{"functionResponse":{}}])", R"([{"other":1},{"functionResponse":{}}])"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.result);
        std::vector<json> parts(parsed.begin(), parsed.end());
        // Comparing the dumped text tells a string from other values by its quotes, and shows
        // object keys in sorted order.
        EXPECT_EQ(gemini::tool_result_content(parts).dump(), c.content) << c.result;
    }
}

TEST(GeminiChatFile, ConversionLinesAndOrder) {
    // Empty content without thoughts: only the tool lines; the second call has no result.
    auto s = gemini::parse_session(session_with(
        message_with(R"(,"toolCalls":[{"id":"a","name":"t","result":["r"]},{"id":"b","name":"t"}])") + "," +
        R"({"id":"u","timestamp":"t2","type":"User","content":"hi"},)" +
        R"({"id":"u","timestamp":"t3","type":"user","content":"again"})"));
    ASSERT_TRUE(s) << s.error();
    auto none = gemini::to_jsonl(*s, std::nullopt);
    ASSERT_TRUE(none);
    auto lines = split_lines(*none);
    // The first message gives a call, its result and a second call without one, and the two others
    // give a line each: 2 + 1 + 2 = 5. Asserted because fixed indexes are used below.
    ASSERT_EQ(lines.size(), 5u) << *none;
    std::vector<std::string> kinds;
    for (const auto& l : lines) {
        auto v = json::parse(l);
        EXPECT_TRUE(v["cwd"].is_null());
        kinds.push_back(v["type"].get<std::string>() + "/" + v["uuid"].get<std::string>());
    }
    // The type is carried over as spelled, and two messages sharing the id `u` still get separate
    // lines.
    EXPECT_EQ(kinds, (std::vector<std::string>{"assistant/a", "tool_result/a_result", "assistant/b", "User/u", "user/u"}));
    // Role matching is case-sensitive: `User` does not count as `user` and falls to assistant.
    EXPECT_EQ(json::parse(lines[3])["message"]["role"], "assistant");
    EXPECT_EQ(json::parse(lines[4])["message"]["role"], "user");
    EXPECT_FALSE(none->ends_with("\n"));

    // An empty directory still counts as given and is written as an empty string.
    auto empty_cwd = gemini::to_jsonl(*s, std::string());
    EXPECT_EQ(json::parse(split_lines(*empty_cwd).at(0))["cwd"], "");
    auto no_messages = gemini::parse_session(session_with(""));
    EXPECT_EQ(*gemini::to_jsonl(*no_messages, std::string("/x")), "");
}

TEST(GeminiChatFile, NestingOf128LevelsIsRefused) {
    // session 1, messages 2, message 3, toolCalls 4, call 5: args nested d deep reach 5 + d.
    auto with_args_depth = [](int d) {
        // A depth of 2 gives [[]], so the value is well formed and its depth alone decides the
        // outcome.
        std::string args(static_cast<std::size_t>(d), '[');
        args += std::string(static_cast<std::size_t>(d), ']');
        return session_with(message_with(R"(,"toolCalls":[{"id":"c","name":"n","args":)" + args + "}]"));
    };
    // 5 + 122 = 127 is the deepest accepted; one more bracket pair below reaches 128.
    auto ok = gemini::parse_session(with_args_depth(122));
    EXPECT_TRUE(ok) << ok.error();
    auto deep = gemini::parse_session(with_args_depth(123));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("nesting 128 levels deep at line 1 column ")) << deep.error();
    // Far deeper input is refused the same way, without building it.
    EXPECT_FALSE(gemini::parse_session(with_args_depth(1000000)));
    // A skipped key's value does not count.
    EXPECT_TRUE(gemini::parse_session(session_with(message_with(",\"unlisted\":" + std::string(500, '[') +
                                                                 std::string(500, ']')))));
}
