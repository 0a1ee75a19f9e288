#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini";
const std::string kGolden = "session-2025-03-09T10-00-golden";

ojson value_of(const ojson& answer) { return answer.value("ok", false) ? answer["value"] : ojson(); }

}  // namespace

TEST(GeminiEndToEnd, HeadlessStartsTheWatcherRecordsTheSessionAndNamesTheProject) {
    TempHome home;
    const std::string hash = providers::gemini_code::sha256_hex("/home/u/proj");
    fs::path chats = home.path() / ".gemini" / "tmp" / hash / "chats";
    fs::create_directories(chats);
    enable_provider("gemini-code", "~/.gemini");

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_gemini_watcher_status"))["is_running"] == true; }))
        << h.stderr_text();
    // The line follows the watcher's start and reaches us through a pipe.
    EXPECT_TRUE(wait_until([&] { return h.stderr_text().find("Gemini Code watcher started automatically") != std::string::npos; }));

    write_file(chats / (kGolden + ".json"), read_file(kFixtures / (kGolden + ".json")));
    const fs::path cached = home.korvel() / "cache" / "gemini-code" / (kGolden + ".jsonl");
    ojson row;
    ASSERT_TRUE(wait_until([&] {
        auto rows = value_of(h.request(
            "execute_sql", {{"sql", "SELECT provider, project_name, file_path, file_size, session_start_time, "
                                    "session_end_time, cwd FROM agent_sessions WHERE session_id = ?"},
                            {"params", ojson::array({kGolden})}}));
        if (!rows.is_array() || rows.empty()) return false;
        row = rows[0];
        return true;
    })) << h.stderr_text();
    EXPECT_EQ(row["provider"], "gemini-code");
    EXPECT_EQ(row["project_name"], "proj");
    EXPECT_EQ(row["file_path"], cached.string());
    EXPECT_EQ(row["file_size"], fs::file_size(cached));
    EXPECT_EQ(row["session_start_time"], 1741514400000);
    EXPECT_EQ(row["session_end_time"], 1741514407500);
    EXPECT_EQ(row["cwd"], "/home/u/proj");
    EXPECT_TRUE(h.wait_event("session-updated"));
    EXPECT_EQ(read_file(cached), read_file(kFixtures / (kGolden + ".jsonl")));

    // The project list names the project through the registry the start-up scan wrote.
    auto projects = value_of(h.request("scan_projects_command", {{"providerId", "gemini-code"}, {"directory", "~/.gemini"}}));
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "proj");
    EXPECT_EQ(projects[0]["path"], hash);
    EXPECT_TRUE(fs::exists(home.korvel() / "providers" / "gemini-code-projects.json"));

    // The history scan command finds the same session, selected by its project hash.
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "gemini-code"}}));
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["session_id"], kGolden);
    EXPECT_EQ(found[0]["project_hash"], hash);
    EXPECT_EQ(found[0]["file_path"], cached.string());

    EXPECT_EQ(value_of(h.request("stop_gemini_watcher")), nullptr);
    EXPECT_EQ(dump_compact(value_of(h.request("get_gemini_watcher_status"))),
              R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    EXPECT_EQ(value_of(h.request("start_gemini_watcher", {{"projects", ojson::array({hash})}})), nullptr);
    EXPECT_EQ(value_of(h.request("get_gemini_watcher_status"))["is_running"], true);
}

namespace {

// A chat whose only message says `content`; a path in it that hashes to the
// project's hash reveals the project's directory.
std::string one_message_chat(const std::string& project_hash, const std::string& content) {
    ojson msg = {{"id", "m"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"type", "user"}, {"content", content}};
    return ojson{{"sessionId", "inside"}, {"projectHash", project_hash}, {"startTime", "t"}, {"lastUpdated", "t"},
                 {"messages", ojson::array({msg})}}
        .dump();
}

// session id -> {project_name, cwd} of the recorded Gemini sessions.
std::map<std::string, std::pair<std::string, std::string>> gemini_rows(Headless& h) {
    auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT session_id, project_name, cwd FROM agent_sessions "
                                                           "WHERE provider = 'gemini-code'"},
                                                   {"params", ojson::array()}}));
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (rows.is_array())
        for (const auto& r : rows)
            out[r["session_id"].get<std::string>()] = {r["project_name"].get<std::string>(),
                                                       r["cwd"].is_string() ? r["cwd"].get<std::string>() : ""};
    return out;
}

}  // namespace

// A chat that names no directory, recorded before another chat of its
// project tells where the project is, is recorded again with the directory
// and takes the project's name with it: on the watcher's road, in the
// start-up catch-up, and after an import, in either order.
TEST(GeminiEndToEnd, ChatsOfOneProjectHaveOneNameInTheStoreInEitherOrder) {
    namespace gemini = providers::gemini_code;
    TempHome home;
    const fs::path tmp = home.path() / ".gemini" / "tmp";
    const std::string site = "/home/u/site", shop = "/home/u/shop", blog = "/home/u/blog";
    auto write_chat = [&](const std::string& dir, const std::string& id, const std::string& content) {
        write_file(tmp / gemini::sha256_hex(dir) / "chats" / (id + ".json"), one_message_chat(gemini::sha256_hex(dir), content));
    };
    fs::create_directories(tmp);
    enable_provider("gemini-code", "~/.gemini");
    using Rows = std::map<std::string, std::pair<std::string, std::string>>;
    const Rows expected = {{"session-a", {"site", site}}, {"session-b", {"site", site}},
                           {"session-c", {"shop", shop}}, {"session-d", {"shop", shop}},
                           {"session-e", {"blog", blog}}, {"session-f", {"blog", blog}}};
    Rows rows;
    {
        Headless h(home.path());
        ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_gemini_watcher_status"))["is_running"] == true; }))
            << h.stderr_text();
        // The chat without a path first: recorded under the fallback name.
        write_chat(site, "session-a", "hello");
        write_chat(blog, "session-e", "hello");
        ASSERT_TRUE(wait_until([&] {
            rows = gemini_rows(h);
            return rows.count("session-a") && rows.count("session-e");
        })) << h.stderr_text();
        EXPECT_EQ(rows["session-a"].first, gemini::fallback_project_name(gemini::sha256_hex(site)));
        write_chat(site, "session-b", "open " + site + "/main.c");
        // The revealing chat first.
        write_chat(shop, "session-c", "open " + shop + "/cart.c");
        ASSERT_TRUE(wait_until([&] { return gemini_rows(h).count("session-c"); })) << h.stderr_text();
        write_chat(shop, "session-d", "hello");
        ASSERT_TRUE(wait_until([&] {
            rows = gemini_rows(h);
            return rows.count("session-d") && rows["session-a"] == expected.at("session-a") &&
                   rows["session-b"] == expected.at("session-b") && rows["session-d"] == expected.at("session-d");
        })) << "a=" << rows["session-a"].first << " b=" << rows["session-b"].first << " c=" << rows["session-c"].first
            << " d=" << rows["session-d"].first << "\n" << h.stderr_text();
        h.close_stdin();
        ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    }
    // Written while the program was not running: the start-up catch-up
    // finds the directory, and the chat recorded without it takes its name.
    write_chat(blog, "session-f", "open " + blog + "/post.md");
    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] {
        rows = gemini_rows(h);
        return rows.count("session-f") && rows["session-e"] == expected.at("session-e");
    })) << "e=" << rows["session-e"].first << " (" << rows["session-e"].second << ")\n" << h.stderr_text();
    EXPECT_EQ(rows, expected);

    // An import of the history afterwards keeps the one name.
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "gemini-code"}}));
    ASSERT_EQ(found.size(), 6u) << found.dump();
    for (const auto& s : found) EXPECT_EQ(s["project_name"], expected.at(s["session_id"].get<std::string>()).first) << s.dump();
    EXPECT_EQ(gemini_rows(h), expected);
}

// One chat in two project folders (a folder copied, the old one kept, the
// chat continued in one of them): its one row's transcript is that of the
// file written last, at start and after an import, whichever folder that is.
TEST(GeminiEndToEnd, AChatInTwoFoldersIsRecordedFromTheOneWrittenLast) {
    auto chat = [](const std::string& hash, int messages) {
        ojson list = ojson::array();
        for (int i = 0; i < messages; ++i)
            list.push_back({{"id", "m" + std::to_string(i)}, {"timestamp", "2025-03-09T10:00:0" + std::to_string(i) + ".000Z"},
                            {"type", "user"}, {"content", "message number " + std::to_string(i)}});
        return ojson{{"sessionId", "s"}, {"projectHash", hash}, {"startTime", "2025-03-09T10:00:00.000Z"},
                     {"lastUpdated", "2025-03-09T10:00:0" + std::to_string(messages - 1) + ".000Z"}, {"messages", list}}
            .dump();
    };
    for (bool newer_first : {true, false}) {
        SCOPED_TRACE(newer_first ? "the newer folder listed first" : "the newer folder listed last");
        TempHome home;
        const fs::path tmp = home.path() / ".gemini" / "tmp";
        const std::string first = std::string(64, 'a'), second = std::string(64, 'b');
        const fs::path older = tmp / (newer_first ? second : first) / "chats" / "session-copied.json";
        const fs::path newer = tmp / (newer_first ? first : second) / "chats" / "session-copied.json";
        write_file(older, chat(newer_first ? second : first, 2));
        write_file(newer, chat(newer_first ? first : second, 3));
        fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::minutes(20));
        fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::minutes(10));
        enable_provider("gemini-code", "~/.gemini");
        const fs::path cached = home.korvel() / "cache" / "gemini-code" / "session-copied.jsonl";

        Headless h(home.path());
        auto recorded_newer = [&] {
            auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT file_size FROM agent_sessions WHERE session_id = ?"},
                                                           {"params", ojson::array({"session-copied"})}}));
            return rows.is_array() && rows.size() == 1 && fs::exists(cached) &&
                   read_file(cached).find("message number 2") != std::string::npos &&
                   rows[0]["file_size"] == fs::file_size(cached);
        };
        EXPECT_TRUE(wait_until(recorded_newer)) << h.stderr_text();
        auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "gemini-code"}}));
        ASSERT_TRUE(found.is_array()) << h.stderr_text();
        EXPECT_TRUE(wait_until(recorded_newer)) << h.stderr_text();
        EXPECT_NE(read_file(cached).find("message number 2"), std::string::npos);
    }
}
