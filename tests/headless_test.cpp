#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;

TEST(Headless, AnswersRequestsAndRefusesMalformedLines) {
    TempHome home;
    Headless h(home.path());
    auto r = h.request("load_config_command");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(dump_compact(r["value"]),
              R"({"apiKey":null,"serverUrl":null,"username":null,"name":null,"avatarUrl":null,"tenantId":null,"tenantName":null})");

    h.send_raw("not json");
    auto bad = h.wait_answer_with_id(nullptr, std::chrono::seconds(10));
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["ok"], false);
    EXPECT_FALSE((*bad)["error"].get<std::string>().empty());

    auto unknown = h.request("Load_config_command");
    EXPECT_EQ(unknown["error"], "Command Load_config_command not found");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    // Only JSON lines on stdout.
    for (const auto& line : h.stdout_lines()) EXPECT_TRUE(parse_json_strict(line).ok()) << line;
}
