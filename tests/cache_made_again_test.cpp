// The transcript cache removed while the program runs (a clean-up of
// ~/.korvel, or one provider's folder in it): the folder is made again and
// the transcripts written again from the tools' files, so the rows, which
// keep their ids and paths, open again without a restart.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "opencode_test_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::string kGolden = "session-2025-03-09T10-00-golden";

ojson value_of(const ojson& answer) { return answer.value("ok", false) ? answer["value"] : ojson(); }

ojson rows(Headless& h) {
    return value_of(h.request("execute_sql", {{"sql", "SELECT id, provider, session_id, file_path FROM agent_sessions "
                                                      "ORDER BY provider, session_id"},
                                              {"params", ojson::array()}}));
}

}  // namespace

TEST(TranscriptCacheGone, IsMadeAgainAndItsTranscriptsWrittenAgainWhileRunning) {
    const char* removed[] = {"", "gemini-code", "opencode"};  // "": the whole cache folder
    for (const char* which : removed) {
        SCOPED_TRACE(*which ? which : "the whole cache folder");
        TempHome home;
        const fs::path work = home.path() / "work" / "app";
        fs::create_directories(work);
        const std::string hash = providers::gemini_code::sha256_hex(work.string());
        const fs::path chats = home.path() / ".gemini" / "tmp" / hash / "chats";
        fs::create_directories(chats);
        OpenCodeTree tree(home.path() / ".local" / "share" / "opencode" / "storage");
        tree.project("p1", work.string());
        enable_provider("gemini-code", "~/.gemini");
        enable_provider("opencode", "~/.local/share/opencode");

        Headless h(home.path(), {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
        ASSERT_TRUE(wait_until([&] {
            return value_of(h.request("get_gemini_watcher_status"))["is_running"] == true &&
                   value_of(h.request("get_opencode_watcher_status"))["is_running"] == true;
        })) << h.stderr_text();
        write_file(chats / (kGolden + ".json"),
                   read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini" / (kGolden + ".json")));
        tree.session("p1", "ses_live");
        tree.message("ses_live", "msg_1", "user", {{"created", 1700000001000}});
        tree.text_part("msg_1", "prt_1", "hello", 1700000001000);
        const fs::path cache = home.korvel() / "cache";
        const fs::path gemini = cache / "gemini-code" / (kGolden + ".jsonl");
        const fs::path opencode = cache / "opencode" / "ses_live.jsonl";
        ASSERT_TRUE(wait_until([&] { return rows(h).size() == 2; })) << h.stderr_text();
        const ojson before = rows(h);
        const std::string gemini_text = read_file(gemini), opencode_text = read_file(opencode);

        fs::remove_all(*which ? cache / which : cache);
        EXPECT_TRUE(wait_until([&] {
            return fs::exists(gemini) && fs::exists(opencode) && read_file(gemini) == gemini_text &&
                   read_file(opencode) == opencode_text;
        })) << h.stderr_text();
        EXPECT_EQ(rows(h), before);
        for (const auto& row : before) {
            auto content = h.request("get_session_content", {{"provider", row["provider"]},
                                                             {"filePath", row["file_path"]},
                                                             {"sessionId", row["session_id"]}});
            EXPECT_EQ(content["ok"], true) << content.dump();
        }
    }
}
