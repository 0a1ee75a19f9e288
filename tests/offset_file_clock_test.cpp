// The test clock a file moves: its offset as the file says it, read again
// each time the file is replaced, and none for anything but a whole number
// of seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "util/file_io.hpp"
#include "util/offset_file_clock.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

TEST(OffsetFileClock, TheWallClockMovesAsTheFileSaysAndTheSteadyClockNever) {
    TempHome home;
    const fs::path file = home.path() / "clock";
    OffsetFileClock clock(file);
    EXPECT_EQ(clock.offset(), 0s) << "no file: no offset";
    struct Case {
        const char* content;
        std::chrono::seconds offset;
    };
    // In the order written: each is read again although the last was the same size.
    const Case cases[] = {
        {"-3600", -3600s}, {"+3600\n", 3600s}, {" -120 ", -120s}, {"-121", -121s}, {"12x", 0s},    {"", 0s},
        {"1.5", 0s},       {"-", 0s},         {"999999999999", 0s}, {"0x10", 0s},  {"60", 60s},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(file_io::write_file_atomic(file, std::string(c.content)));
        EXPECT_EQ(clock.offset(), c.offset) << "'" << c.content << "'";
    }
    // Written in place too (not only by a rename).
    write_file(file, "-7200");
    EXPECT_EQ(clock.offset(), -7200s);
    const auto wall = std::chrono::system_clock::now();
    const auto moved = clock.now();
    EXPECT_LT(std::chrono::abs(moved - (wall - 7200s)), 60s);
    const auto steady = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::abs(clock.steady_now() - steady), 60s) << "the steady clock is not moved";
    fs::remove(file);
    EXPECT_EQ(clock.offset(), 0s) << "the file gone: no offset";
}
