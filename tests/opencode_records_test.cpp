/*
 * Feeds small JSON texts to the parsers of project, session, message and part records, and checks
 * which values come through and what makes a text refused. A parser's result holds either the
 * record or an error string, so the tests check the result before reading a field and print the
 * error when that check fails. Part records are covered by a table of cases, each run through one
 * loop that expects either a checked value or a failure. The last test measures how deep a kept
 * value may nest, and shows that the limit does not touch values that are skipped.
 */
#include <gtest/gtest.h>

#include <functional>

#include "providers/opencode/records.hpp"

using namespace korvel;
namespace oc = korvel::providers::opencode;

namespace {

// Members without the surrounding braces, so that part() can add more after them. A case that
// drops one of these keys or makes it null has to write out its whole text instead.
const std::string kPart = R"("id":"p","type":"text","messageID":"m","sessionID":"s")";

// The extra text is bare members with no leading comma: "cost":0 becomes the fifth member of the
// object, and an empty text leaves just the four.
std::string part(const std::string& extra) { return "{" + kPart + (extra.empty() ? "" : "," + extra) + "}"; }

}  // namespace

TEST(OpenCodeRecords, ProjectSessionAndMessageKeys) {
    auto p = oc::parse_project(R"({"id":"p1","worktree":"/w","time":{"created":5}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->vcs, std::nullopt);
    EXPECT_EQ(p->time.created, 5);
    EXPECT_EQ(p->time.updated, std::nullopt);
    // An explicit null reads the same as a key that is not there, and an empty time object is
    // accepted.
    p = oc::parse_project(R"({"id":"p1","worktree":"/w","vcs":null,"time":{}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->vcs, std::nullopt);
    auto no_worktree = oc::parse_project(R"({"id":"p1","time":{}})");
    ASSERT_FALSE(no_worktree);
    EXPECT_NE(no_worktree.error().find("worktree"), std::string::npos) << no_worktree.error();

    // The key differing in case is just another unlisted key.
    auto s = oc::parse_session_record(R"({"id":"s1","projectId":"x","time":{}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->projectID, std::nullopt);
    EXPECT_EQ(s->time.created, std::nullopt);
    // The id is the one thing a session must have; the bare session below passes with nothing
    // else.
    EXPECT_FALSE(oc::parse_session_record(R"({"time":{}})"));

    // What the transcript does without may be missing.
    auto bare_session = oc::parse_session_record(R"({"id":"s1"})");
    ASSERT_TRUE(bare_session) << bare_session.error();
    EXPECT_EQ(bare_session->time.created, std::nullopt);
    auto bare_project = oc::parse_project(R"({"id":"p1","worktree":"/w"})");
    ASSERT_TRUE(bare_project) << bare_project.error();
    auto bare_message = oc::parse_message(R"({"id":"m","role":"user"})");
    ASSERT_TRUE(bare_message) << bare_message.error();
    EXPECT_EQ(bare_message->sessionID, "");
    EXPECT_EQ(bare_message->time.created, std::nullopt);

    // Here a negative time is kept as it stands, a repeated unlisted key does no harm, and the
    // fractional token count that a part refuses does not fail a message.
    auto m = oc::parse_message(R"({"id":"m","role":"user","sessionID":"s","time":{"completed":-1},
        "extra":{"deep":[1,2,{"x":1}]},"extra":"again","tokens":{"input":1.5}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->time.completed, -1);
    // Only the role is lacking, and that is enough to refuse the message.
    EXPECT_FALSE(oc::parse_message(R"({"id":"m","sessionID":"s","time":{}})"));
}

TEST(OpenCodeRecords, PartValuesAndWhatRefusesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const oc::OpenCodePart&)> check;  // null: must fail
        // Left null where any failure will do, and not looked at when check is set.
        const char* error_names = nullptr;                 // a text the error must hold
    };
    const std::vector<Case> cases = {
        {"integer cost is a double", part(R"("cost":0)"), [](const auto& p) { EXPECT_EQ(p.cost, 0.0); }},
        {"fractional token count", part(R"("tokens":{"input":12.5})"), nullptr, "input"},
        {"object output", part(R"("state":{"status":"x","output":{"a":1}})"), nullptr, "output"},
        {"object input as the library writes it: keys in byte order, the last of a repeated key, no white space",
         part(R"("state":{"status":"x","input":{ "b" : 1.50 ,
              "a":[ true, "x  y\" z", {}, "\u00e9" ], "b":null }})"),
         [](const auto& p) { EXPECT_EQ(*p.state->input, R"({"a":[true,"x  y\" z",{},"é"],"b":null})"); }},
        {"scalar input kept as JSON text", part(R"("state":{"status":"x","input":"a\tb"})"),
         [](const auto& p) { EXPECT_EQ(*p.state->input, R"("a\tb")"); }},
        {"null input absent", part(R"("state":{"status":"x","input":null})"),
         [](const auto& p) { EXPECT_EQ(p.state->input, std::nullopt); }},
        {"state without status", part(R"("state":{"input":{}})"), nullptr, "status"},
        {"number among files", part(R"("files":["a",1])"), nullptr, "files"},
        {"empty files is not absent", part(R"("files":[])"),
         [](const auto& p) {
             // Stops this check before the dereference below if the list is absent.
             ASSERT_TRUE(p.files);
             EXPECT_TRUE(p.files->empty());
         }},
        {"negative time", part(R"("time":{"start":-5,"end":1700000000000})"),
         [](const auto& p) {
             // The end time does not fit in 32 bits, so this also shows that the full width is
             // kept.
             EXPECT_EQ(p.time->start, -5);
             EXPECT_EQ(p.time->end, 1700000000000);
         }},
        {"exponent time", part(R"("time":{"start":1.7e12})"), nullptr, "start"},
        {"fraction time", part(R"("time":{"start":1700000000000.0})"), nullptr, "start"},
        {"beyond 64 bits", part(R"("time":{"start":9223372036854775808})"), nullptr, "start"},
        {"listed key twice", part(R"("text":"a","text":"b")"), nullptr, "text"},
        {"unlisted key twice", part(R"("other":1,"other":{"x":[]})"),
         [](const auto& p) { EXPECT_EQ(p.text, std::nullopt); }},
        {"null required", R"({"id":"p","type":null,"messageID":"m","sessionID":"s"})", nullptr, "type"},
        {"missing required", R"({"id":"p","messageID":"m","sessionID":"s"})", nullptr, "type"},
        {"ids missing", R"({"type":"text","text":"t"})",
         [](const auto& p) {
             // The joined text is empty only if all three are: missing ids read as empty strings
             // and do not fail the part.
             EXPECT_EQ(p.id + p.messageID + p.sessionID, "");
             EXPECT_EQ(p.text, "t");
         }},
        {"trailing text", part("") + " x", nullptr},
        {"not JSON", "{\"id\":", nullptr},
        {"all token members", part(R"("tokens":{"input":1,"output":2,"reasoning":3,"cache":{"write":4,"read":5}})"),
         [](const auto& p) {
             // Five different numbers, so that two members read into each other's place would
             // show. The outer parentheses keep the macro from splitting its argument at the
             // commas.
             EXPECT_EQ(*p.tokens, (oc::OpenCodeTokens{1, 2, 3, oc::OpenCodeTokenCache{4, 5}}));
         }},
        {"source and tool metadata skipped unread",
         part(R"("source":{"z":null},"synthetic":true,"state":{"status":"x","metadata":[1,{"m":2}],"metadata":0})"),
         [](const auto& p) {
             // The flag and status are still read although metadata, listed twice with different
             // types, stands beside them.
             EXPECT_EQ(p.synthetic, true);
             EXPECT_EQ(p.state->status, "x");
         }},
        {"wrong flag type", part(R"("synthetic":"yes")"), nullptr, "synthetic"},
    };
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the case name in
    // the message tells which one it was.
    for (const auto& c : cases) {
        auto r = oc::parse_part(c.text);
        if (c.check) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            c.check(*r);
        } else {
            ASSERT_FALSE(r) << c.name;
            if (c.error_names) {
                EXPECT_NE(r.error().find(c.error_names), std::string::npos) << c.name << ": " << r.error();
            }
        }
    }
}

TEST(OpenCodeRecords, NestingIsBoundedWithoutRecursingOverInput) {
    // 200 arrays inside one another, well over the limit once the part and its state are added.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    auto deep_input = oc::parse_part(part(R"("state":{"status":"x","input":)" + deep + "}"));
    ASSERT_FALSE(deep_input);
    EXPECT_NE(deep_input.error().find("nesting 128 levels deep"), std::string::npos) << deep_input.error();
    // The part is level 1, its state 2: the input may open 125 more.
    EXPECT_TRUE(oc::parse_part(part(R"("state":{"status":"x","input":)" + std::string(125, '[') +
                                    std::string(125, ']') + "}")));
    // One array more than above: 2 + 126 = 128, the first depth that is refused.
    EXPECT_FALSE(oc::parse_part(part(R"("state":{"status":"x","input":)" + std::string(126, '[') +
                                     std::string(126, ']') + "}")));
    // Skipped values cost nothing and are not limited.
    EXPECT_TRUE(oc::parse_part(part("\"unlisted\":" + std::string(100000, '[') + std::string(100000, ']'))));
}
