#include <gtest/gtest.h>

#include <functional>

#include "providers/opencode/records.hpp"

using namespace korvel;
namespace oc = korvel::providers::opencode;

namespace {

const std::string kPart = R"("id":"p","type":"text","messageID":"m","sessionID":"s")";

std::string part(const std::string& extra) { return "{" + kPart + (extra.empty() ? "" : "," + extra) + "}"; }

}  // namespace

TEST(OpenCodeRecords, ProjectSessionAndMessageKeys) {
    auto p = oc::parse_project(R"({"id":"p1","worktree":"/w","time":{"created":5}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->vcs, std::nullopt);
    EXPECT_EQ(p->time.created, 5);
    EXPECT_EQ(p->time.updated, std::nullopt);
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
    EXPECT_FALSE(oc::parse_session_record(R"({"id":"s1"})"));

    auto m = oc::parse_message(R"({"id":"m","role":"user","sessionID":"s","time":{"completed":-1},
        "extra":{"deep":[1,2,{"x":1}]},"extra":"again","tokens":{"input":1.5}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->time.completed, -1);
    EXPECT_FALSE(oc::parse_message(R"({"id":"m","sessionID":"s","time":{}})"));
}

TEST(OpenCodeRecords, PartValuesAndWhatRefusesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const oc::OpenCodePart&)> check;  // null: must fail
        const char* error_names = nullptr;                 // a text the error must hold
    };
    const std::vector<Case> cases = {
        {"integer cost is a double", part(R"("cost":0)"), [](const auto& p) { EXPECT_EQ(p.cost, 0.0); }},
        {"fractional token count", part(R"("tokens":{"input":12.5})"), nullptr, "input"},
        {"object output", part(R"("state":{"status":"x","output":{"a":1}})"), nullptr, "output"},
        {"object input kept", part(R"("state":{"status":"x","input":{"b":1,"a":[true]}})"),
         [](const auto& p) { EXPECT_EQ(p.state->input->dump(), R"({"a":[true],"b":1})"); }},
        {"state without status", part(R"("state":{"input":{}})"), nullptr, "status"},
        {"number among files", part(R"("files":["a",1])"), nullptr, "files"},
        {"empty files is not absent", part(R"("files":[])"),
         [](const auto& p) {
             ASSERT_TRUE(p.files);
             EXPECT_TRUE(p.files->empty());
         }},
        {"negative time", part(R"("time":{"start":-5,"end":1700000000000})"),
         [](const auto& p) {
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
        {"missing required", R"({"id":"p","type":"text","sessionID":"s"})", nullptr, "messageID"},
        {"trailing text", part("") + " x", nullptr},
        {"not JSON", "{\"id\":", nullptr},
        {"all token members", part(R"("tokens":{"input":1,"output":2,"reasoning":3,"cache":{"write":4,"read":5}})"),
         [](const auto& p) {
             EXPECT_EQ(*p.tokens, (oc::OpenCodeTokens{1, 2, 3, oc::OpenCodeTokenCache{4, 5}}));
         }},
        {"source kept as a value", part(R"("source":{"z":null},"synthetic":true)"),
         [](const auto& p) {
             EXPECT_EQ(p.source->dump(), R"({"z":null})");
             EXPECT_EQ(p.synthetic, true);
         }},
        {"wrong flag type", part(R"("synthetic":"yes")"), nullptr, "synthetic"},
    };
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
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_FALSE(oc::parse_part(part("\"source\":" + deep)));
    // Skipped values cost nothing and are not limited.
    EXPECT_TRUE(oc::parse_part(part("\"unlisted\":" + std::string(100000, '[') + std::string(100000, ']'))));
}
