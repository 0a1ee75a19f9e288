// The transcript cache removed while the program runs (a clean-up of
// ~/.korvel, or one provider's folder in it): the folder is made again and
// the transcripts written again from the tools' files, so the rows, which
// keep their ids and paths, open again without a restart.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "database/store.hpp"
#include "opencode_test_util.hpp"
#include "providers/catch_up.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/transcript_cache.hpp"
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

// A chat of a project whose folder is not on this machine: its transcript
// names no directory, so it reads the same in every home.
std::string chat_text(const std::string& id) {
    return ojson{{"sessionId", id},
                 {"projectHash", providers::gemini_code::sha256_hex("/nowhere/proj")},
                 {"startTime", "2025-03-09T10:00:00.000Z"},
                 {"lastUpdated", "2025-03-09T10:00:01.000Z"},
                 {"messages", ojson::array({{{"id", "m0"}, {"timestamp", "2025-03-09T10:00:00.000Z"}, {"type", "user"},
                                             {"content", "hello"}},
                                            {{"id", "m1"}, {"timestamp", "2025-03-09T10:00:01.000Z"}, {"type", "gemini"},
                                             {"content", "hi"}}})}}
        .dump();
}

}  // namespace

// The folder removed at each point where a conversion asks whether to go
// on (before reading the chat, while its transcript is written), whether
// the keeper had seen the folder or not, and whether another chat's
// conversion makes it again before the keeper looks: the keeper names the
// loss at its next look, and the catch-up it asks for writes every
// transcript again.
TEST(TranscriptCacheGone, RemovedWhileAChatIsConvertedIsNamedAndWrittenAgain) {
    namespace gemini = providers::gemini_code;
    const std::string hash = gemini::sha256_hex("/nowhere/proj");
    const std::vector<std::string> ids = {"session-2025-03-09T10-00-a", "session-2025-03-09T10-00-b"};
    struct Home {
        TempHome home;
        fs::path cache = home.korvel() / "cache";
        fs::path chats;
        Home(const std::string& hash, const std::vector<std::string>& ids)
            : chats(home.path() / ".gemini" / "tmp" / hash / "chats") {
            for (const auto& id : ids) write_file(chat(id), chat_text(id));
            enable_provider("gemini-code", "~/.gemini");
        }
        fs::path chat(const std::string& id) const { return chats / (id + ".json"); }
        fs::path transcript(const std::string& id) const { return cache / "gemini-code" / (id + ".jsonl"); }
    };
    // The points a whole conversion passes, and the transcripts it writes.
    std::size_t points = 0;
    std::map<std::string, std::string> texts;
    {
        Home h(hash, ids);
        gemini::ConversionLimits counting;
        counting.stop = [&] { return ++points, false; };
        ASSERT_TRUE(gemini::GeminiWatcher::convert_chat_file(h.chat(ids[0]), hash, counting));
        ASSERT_TRUE(gemini::GeminiWatcher::convert_chat_file(h.chat(ids[1]), hash));
        for (const auto& id : ids) texts[id] = read_file(h.transcript(id));
    }
    ASSERT_GT(points, 2u);
    for (std::size_t at = 1; at <= points; ++at)
        for (bool seen : {false, true})
            for (bool made_again : {false, true}) {
                SCOPED_TRACE("removed at point " + std::to_string(at) + (seen ? ", seen by the keeper" : "") +
                             (made_again ? ", made again by the next conversion" : ""));
                Home h(hash, ids);
                providers::transcript_cache::FolderKeeper keeper;
                if (seen) {
                    ASSERT_TRUE(providers::transcript_cache::prepare_directory("gemini-code"));
                }
                ASSERT_TRUE(keeper.look({"gemini-code"}).empty());
                std::size_t asked = 0;
                gemini::ConversionLimits limits;
                limits.stop = [&] {
                    if (++asked == at) fs::remove_all(h.cache);
                    return false;
                };
                (void)gemini::GeminiWatcher::convert_chat_file(h.chat(ids[0]), hash, limits);
                ASSERT_GE(asked, at);
                if (made_again) {
                    ASSERT_TRUE(gemini::GeminiWatcher::convert_chat_file(h.chat(ids[1]), hash));
                }
                auto lost = keeper.look({"gemini-code"});
                EXPECT_EQ(lost.size(), 1u);
                EXPECT_TRUE(lost.empty() || lost[0].made);

                database::Store store;
                ASSERT_TRUE(database::init_database(store).ok());
                events::EventBus bus(1000);
                std::atomic<bool> stop{false};
                (void)providers::catch_up::run(store, bus, stop, {}, nullptr, "gemini-code");
                for (const auto& id : ids) {
                    ASSERT_TRUE(fs::exists(h.transcript(id))) << id;
                    EXPECT_EQ(read_file(h.transcript(id)), texts[id]) << id;
                }
                EXPECT_TRUE(keeper.look({"gemini-code"}).empty());
            }
}

namespace {

// As a user's clean-up removes it while the host writes into it: a file
// written meanwhile makes a removal fail "not empty", and it is removed again.
void remove_folder(const fs::path& dir) {
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(dir); ++i) fs::remove_all(dir, ec);
    ASSERT_FALSE(fs::exists(dir)) << ec.message();
}

// A host recording Gemini chats and OpenCode sessions of one project.
class Running {
public:
    Running()
        : work_(home_.path() / "work" / "app"),
          hash_(providers::gemini_code::sha256_hex(work_.string())),
          chats_(home_.path() / ".gemini" / "tmp" / hash_ / "chats"),
          tree_(home_.path() / ".local" / "share" / "opencode" / "storage") {
        fs::create_directories(work_);
        fs::create_directories(chats_);
        tree_.project("p1", work_.string());
        enable_provider("gemini-code", "~/.gemini");
        enable_provider("opencode", "~/.local/share/opencode");
        host_.emplace(home_.path(), std::map<std::string, std::string>{
                                        {"XDG_DATA_HOME", (home_.path() / ".local" / "share").string()}});
    }
    Headless& host() { return *host_; }
    fs::path cache() const { return home_.korvel() / "cache"; }
    bool running() {
        return wait_until([&] {
            return value_of(host().request("get_gemini_watcher_status"))["is_running"] == true &&
                   value_of(host().request("get_opencode_watcher_status"))["is_running"] == true;
        });
    }
    // One more chat and session: the first chat is the golden one.
    void add_sessions() {
        const std::string n = std::to_string(++added_);
        const std::string chat = added_ == 1 ? kGolden : "session-2025-03-09T10-00-more" + n;
        write_file(chats_ / (chat + ".json"),
                   added_ == 1 ? read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini" / (kGolden + ".json"))
                               : chat_text(chat));
        transcripts_.push_back(cache() / "gemini-code" / (chat + ".jsonl"));
        const std::string ses = "ses_live" + n, msg = "msg_" + n;
        tree_.session("p1", ses);
        tree_.message(ses, msg, "user", {{"created", 1700000001000}});
        tree_.text_part(msg, "prt_" + n, "hello", 1700000001000);
        transcripts_.push_back(cache() / "opencode" / (ses + ".jsonl"));
    }
    // Every session added has its row and its transcript.
    bool recorded() {
        return wait_until([&] {
            if (rows(host()).size() != transcripts_.size()) return false;
            for (const auto& t : transcripts_)
                if (!fs::exists(t)) return false;
            return true;
        });
    }
    std::map<fs::path, std::string> texts() const {
        std::map<fs::path, std::string> out;
        for (const auto& t : transcripts_) out[t] = fs::exists(t) ? read_file(t) : "(missing)";
        return out;
    }
    struct Recorded {
        ojson rows;
        std::map<fs::path, std::string> texts;
    };
    // Once the watchers run, the first chat and session, recorded.
    void first_sessions(Recorded* out) {
        ASSERT_TRUE(running()) << host().stderr_text();
        add_sessions();
        ASSERT_TRUE(recorded()) << host().stderr_text();
        *out = {rows(host()), texts()};
    }
    // The rows as they were, each transcript there as it was written, each
    // opening.
    void same_as(const Recorded& before) {
        const ojson& rows_before = before.rows;
        const auto& texts_before = before.texts;
        EXPECT_TRUE(wait_until([&] {
            auto now = texts();
            for (const auto& [file, text] : texts_before)
                if (now[file] != text) return false;
            return true;
        })) << host().stderr_text();
        // New sessions add rows; those there before keep their ids and paths.
        const ojson now = rows(host());
        for (const auto& row : rows_before) EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << row.dump();
        for (const auto& row : rows_before) {
            auto content = host().request("get_session_content", {{"provider", row["provider"]},
                                                                  {"filePath", row["file_path"]},
                                                                  {"sessionId", row["session_id"]}});
            EXPECT_EQ(content["ok"], true) << content.dump();
        }
    }

private:
    TempHome home_;
    fs::path work_;
    std::string hash_;
    fs::path chats_;
    OpenCodeTree tree_;
    std::optional<Headless> host_;
    int added_ = 0;
    std::vector<fs::path> transcripts_;
};

}  // namespace

TEST(TranscriptCacheGone, IsMadeAgainAndItsTranscriptsWrittenAgainWhileRunning) {
    const char* removed[] = {"", "gemini-code", "opencode"};  // "": the whole cache folder
    for (const char* which : removed) {
        SCOPED_TRACE(*which ? which : "the whole cache folder");
        Running r;
        Running::Recorded before;
        ASSERT_NO_FATAL_FAILURE(r.first_sessions(&before));

        remove_folder(*which ? r.cache() / which : r.cache());
        r.same_as(before);
    }
}

// The folder made again by the conversions of new sessions before the
// keeper looks, or removed again as soon as it is made again: the older
// transcripts are written again all the same.
TEST(TranscriptCacheGone, IsWrittenAgainWhenNewSessionsComeOrItGoesTwice) {
    // The file system gives a removed folder's number to the next one made,
    // so one provider's folder made again by its conversions is the same to
    // a look that did not see it gone.
    struct Case {
        const char* what;
        const char* removed;  // below the cache folder; "" for all of it
        bool new_sessions;
        bool twice;
    } cases[] = {
        {"gemini-code, new sessions written at once", "gemini-code", true, false},
        {"opencode, new sessions written at once", "opencode", true, false},
        {"all, removed again once made again", "", false, true},
        {"all, removed again once made again, new sessions written then", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running r;
        Running::Recorded before;
        ASSERT_NO_FATAL_FAILURE(r.first_sessions(&before));

        remove_folder(r.cache() / c.removed);
        if (c.twice) {
            ASSERT_TRUE(wait_until([&] {
                return fs::is_directory(r.cache() / "gemini-code") || fs::is_directory(r.cache() / "opencode");
            })) << r.host().stderr_text();
            remove_folder(r.cache());
        }
        if (c.new_sessions) {
            r.add_sessions();
            ASSERT_TRUE(r.recorded()) << r.host().stderr_text();
        }
        r.same_as(before);
    }
}
