#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
