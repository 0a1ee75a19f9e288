#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "providers/transcript_cache.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
namespace cache = korvel::providers::transcript_cache;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

TEST(TranscriptCache, DirectoriesFilesAndNames) {
    TempHome home;
    ::umask(022);
    auto dir = cache::prepare_directory("gemini-code");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home.korvel() / "cache" / "gemini-code");
    EXPECT_EQ(mode_of(home.korvel()), 0700u);
    EXPECT_EQ(mode_of(home.korvel() / "cache"), 0755u);
    EXPECT_EQ(mode_of(*dir), 0755u);

    auto file = cache::write(*dir, "session-a", "{\"a\":1}\n{\"b\":2}");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, *dir / "session-a.jsonl");
    auto again = cache::write(*dir, "session-a", "{}");
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(*file), "{}");
    // Replaced, not rewritten in place: nothing else is left in the directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*dir)) ++entries;
    EXPECT_EQ(entries, 1u);

    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("../escape"),
                                  std::string("a/b"), std::string("nul\0x", 5)}) {
        auto r = cache::write(*dir, id, "x");
        EXPECT_FALSE(r) << id;
    }
    EXPECT_FALSE(fs::exists(home.korvel() / "cache" / "escape.jsonl"));
    EXPECT_FALSE(cache::prepare_directory("../x"));
}

// What the keeper reports, look after look: a folder there and then gone or
// replaced is made again and named once; one that cannot be made (a file in
// its way) is named once until it is made; one never made is no loss.
TEST(TranscriptCache, TheKeeperNamesEachLostFolderOnceAndMakesItAgain) {
    TempHome home;
    const std::vector<std::string> ids = {"gemini-code", "opencode"};
    ASSERT_TRUE(cache::prepare_directory("gemini-code"));
    cache::FolderKeeper keeper;
    auto lost_ids = [&] {
        std::vector<std::string> out;
        for (auto& l : keeper.look(ids)) out.push_back(l.provider_id + (l.made ? "" : " failed"));
        return out;
    };
    const fs::path dir = home.korvel() / "cache" / "gemini-code";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> lost;
        bool there = true;
    } steps[] = {
        {"first look", [] {}, {}},
        {"unchanged", [] {}, {}},
        {"removed", [&] { fs::remove_all(home.korvel() / "cache"); }, {"gemini-code"}},
        {"made again", [] {}, {}},
        {"replaced by another folder",
         [&] {
             fs::rename(dir, home.korvel() / "cache" / "kept-aside");
             fs::create_directories(dir);
         },
         {"gemini-code"}},
        {"a file in its way", [&] { fs::remove_all(home.korvel() / "cache"); write_file(home.korvel() / "cache", "x"); },
         {"gemini-code failed"}, false},
        {"still in its way", [] {}, {}, false},
        {"out of the way", [&] { fs::remove(home.korvel() / "cache"); }, {"gemini-code"}},
        {"the other made later, then removed", [&] {
             ASSERT_TRUE(cache::prepare_directory("opencode"));
             ASSERT_TRUE(keeper.look(ids).empty());
             fs::remove_all(home.korvel() / "cache" / "opencode");
         }, {"opencode"}},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        EXPECT_EQ(lost_ids(), st.lost);
        EXPECT_EQ(fs::is_directory(dir), st.there);
    }
}

// The keeper's looks come every few seconds; conversions make the folder
// whenever they write, and it may go at any moment between. Whatever the
// order, a folder gone is named (and there again) at the next look, once:
// "p" a conversion prepares the folder, "r" it is removed, "l+" a look
// that names it, "l-" a look that names nothing.
TEST(TranscriptCache, TheKeeperNamesALossWhateverTheOrderOfLooksAndConversions) {
    struct Case {
        const char* what;
        const char* steps;
    } cases[] = {
        {"made after a look, removed before the next", "l- p r l+ l-"},
        {"made here, gone before the first look", "p r l+ l-"},
        {"removed and made again by a conversion before a look", "p l- r p l+ l-"},
        {"removed, made again and removed again between two looks", "p l- r p r l+ l-"},
        {"removed again once the keeper made it", "p l- r l+ r l+ l-"},
        {"removed again and made by a conversion once the keeper made it", "p l- r l+ r p l+ l-"},
        {"conversions with nothing lost", "l- p l- p p l-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path dir = home.korvel() / "cache" / "gemini-code";
        cache::FolderKeeper keeper;
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            SCOPED_TRACE(step);
            if (step == "p") {
                ASSERT_TRUE(cache::prepare_directory("gemini-code"));
            } else if (step == "r") {
                fs::remove_all(home.korvel() / "cache");
            } else {
                std::vector<std::string> named;
                for (auto& l : keeper.look({"gemini-code", "opencode"})) named.push_back(l.provider_id);
                EXPECT_EQ(named, step == "l+" ? std::vector<std::string>{"gemini-code"} : std::vector<std::string>{});
                if (step == "l+") {
                    EXPECT_TRUE(fs::is_directory(dir));
                }
            }
        }
    }
}
