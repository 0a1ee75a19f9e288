/*
 * Writes provider events and application log lines, then checks the files under the home's logs
 * directory and what the reader gives back. A provider event goes to the file of its name and,
 * once init_logging has run, is mirrored to app.log; read_provider_logs turns such files back into
 * entries, newest first. Tests of app.log create the directory, set up logging, write, and flush
 * before they read. The filter variable in the environment belongs to the whole process, so tests
 * that depend on it set or unset it before they log.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "settings.hpp"
#include "logging.hpp"
#include "providers/registry.hpp"
#include "test_support.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"
#include "log_entry.hpp"

using namespace korvel;
using namespace korvel::test;
using logging::LogEntry;

namespace {

fs::path logs(const TempHome& h) { return h.korvel() / "logs"; }

// Makes a file of exactly the given size: lines of 1024 bytes while they fit, then the rest as 'y'
// without a line feed. A size of 2050 gives two lines and "yy". The exact size lets the rotation
// tests stand on the bound or one byte past it.
void fill_to(const fs::path& p, std::uint64_t size) {
    // The stream does not create directories, and nothing may have been logged in this home yet.
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    std::string line(1023, 'x');
    line += '\n';
    std::uint64_t written = 0;
    while (written + line.size() <= size) {
        f << line;
        written += line.size();
    }
    f << std::string(size - written, 'y');
}

}  // namespace

TEST(ProviderLog, WritesOneCompactLinePerEvent) {
    TempHome home;
    ASSERT_TRUE(logging::log_provider_event("codex", "info", "📂 Scan of café", std::nullopt));
    ASSERT_TRUE(logging::log_provider_event("codex", "ERROR", "bad \"x\"", json::parse(R"({"b":1,"a":[1]})")));
    auto lines = read_lines(logs(home) / "codex.log");
    ASSERT_EQ(lines.size(), 2u);
    auto first = ojson::parse(lines[0]);
    EXPECT_EQ(first["level"], "info");
    EXPECT_EQ(first["provider"], "codex");
    EXPECT_TRUE(first["details"].is_null());
    // Key order, no spaces, UTF-8 unescaped.
    std::string expected_tail = R"(,"level":"info","provider":"codex","message":"📂 Scan of café","details":null})";
    // The timestamp changes from run to run, so only the text from the level onwards is compared.
    // This also pins that absent details are written as null and not left out.
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected_tail.size()), expected_tail);
    EXPECT_EQ(lines[0].rfind("{\"timestamp\":\"", 0), 0u);
    auto ts = first["timestamp"].get<std::string>();
    EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
    // The details were given with b before a and come out sorted by key, as the default json type
    // stores them.
    EXPECT_EQ(lines[1].substr(lines[1].find("\"message\"")),
              R"("message":"bad \"x\"","details":{"a":[1],"b":1}})");
}

// Lines are written without the library: they must be its bytes exactly,
// escapes, raw UTF-8 and the replacement of invalid bytes included.
TEST(ProviderLog, EntryLinesAreTheLibrarysSerialisation) {
    // The message with a NUL is built with its length, 15, because a plain C string would end at
    // the NUL. The last three hold invalid UTF-8: a stray byte, a sequence cut short and an
    // encoded surrogate.
    const std::string messages[] = {
        "",
        "plain ✓ 💾 café",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("nul \0 and \x01 \x1f \x7f", 15),
        "C:\\Users\\a\\.claude",
        "bad \xff byte",
        "cut \xe2\x9c",
        "surrogate \xed\xa0\x80",
    };
    for (const auto& m : messages) {
        // The second level ends in the first byte of a two-byte sequence, so replacement is
        // checked in the level as well as in the message.
        for (const std::string& level : {std::string("DEBUG"), std::string("bad \xc3")}) {
            std::string expected = dump_compact(logging::to_json(
                                       LogEntry{"2026-01-02T03:04:05.5+00:00", level, "claude-code", m, std::nullopt})) +
                                   "\n";
            // The returned line includes its line feed, which is why one is added to the expected
            // text.
            EXPECT_EQ(logging::entry_line("2026-01-02T03:04:05.5+00:00", level, "claude-code", m), expected)
                << testing::PrintToString(m);
        }
    }
}

// Writing takes known names only, and matches case: "codex" is accepted elsewhere and "Codex" is
// refused here. "app" can be read but not written as a provider.
TEST(ProviderLog, RefusesNamesThatAreNotLogNames) {
    TempHome home;
    for (const char* name : {"", ".", "..", "a/b", "../x", "foo", "app", "Codex"}) {
        EXPECT_FALSE(logging::log_provider_event(name, "INFO", "m")) << name;
    }
    for (const char* name : {"", ".", "..", "a/b", "foo"}) EXPECT_FALSE(logging::read_provider_logs(name, {})) << name;
    EXPECT_TRUE(logging::read_provider_logs("app", {}));
    // An empty name joined with the extension would have made this file.
    EXPECT_FALSE(fs::exists(logs(home) / ".log"));
}

TEST(ProviderLog, RotatesOnlyPastTenMebibytes) {
    TempHome home;
    auto live = logs(home) / "database.log";
    // The size is tested before the write and must exceed the bound. A file exactly at the bound
    // takes one more line without rotating, and that line carries it past.
    fill_to(live, logging::kRotateBytes);
    ASSERT_TRUE(logging::log_provider_event("database", "INFO", "at limit"));
    EXPECT_FALSE(fs::exists(live.string() + ".1"));

    // Now larger: .1..4 shift up (replacing .5), live becomes .1.
    for (int i = 1; i <= 5; ++i) write_file(live.string() + "." + std::to_string(i), "old" + std::to_string(i));
    // This write finds the live file too large and rotates first. old4 replaces old5, old1 moves
    // to .2, and the live file with its "at limit" line becomes .1.
    ASSERT_TRUE(logging::log_provider_event("database", "INFO", "new"));
    EXPECT_EQ(read_file(live.string() + ".5"), "old4");
    EXPECT_EQ(read_file(live.string() + ".2"), "old1");
    EXPECT_GT(fs::file_size(live.string() + ".1"), logging::kRotateBytes);
    auto lines = read_lines(live);
    // The line that set off the rotation goes to the new live file, not to the one moved away.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"new\""), std::string::npos);
}

TEST(ProviderLog, RotationWithAGapInTheRotatedFiles) {
    TempHome home;
    auto live = logs(home) / "events.log";
    fill_to(live, logging::kRotateBytes + 1);
    write_file(live.string() + ".1", "one");
    write_file(live.string() + ".3", "three");
    ASSERT_TRUE(logging::log_provider_event("events", "INFO", "x"));
    EXPECT_EQ(read_file(live.string() + ".4"), "three");
    EXPECT_EQ(read_file(live.string() + ".2"), "one");
    EXPECT_FALSE(fs::exists(live.string() + ".3"));
    // The size is unchanged, so nothing was added to the old file before it was moved.
    EXPECT_EQ(fs::file_size(live.string() + ".1"), logging::kRotateBytes + 1);
}

TEST(ProviderLog, ConcurrentWritersAcrossARotationLoseNoLine) {
    TempHome home;
    auto live = logs(home) / "codex.log";
    // Starting past the bound makes the first writer rotate while the others are competing for the
    // same file.
    fill_to(live, logging::kRotateBytes + 1);
    constexpr int kThreads = 8, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // A failed ASSERT only returns from this lambda, so it ends the loop of its own thread
            // and not the test.
            for (int i = 0; i < kLines; ++i)
                ASSERT_TRUE(logging::log_provider_event("codex", "INFO", "t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    // Exactly one rotation happened and every line is in the new live file.
    EXPECT_FALSE(fs::exists(live.string() + ".2"));
    // 8 threads with 50 lines each give 400. A writer still holding the old file after the
    // rotation would leave some of them in .1.
    EXPECT_EQ(read_lines(live).size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ProviderLogRead, NewestFirstWithOptionalLimit) {
    TempHome home;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(logging::log_provider_event("system", "INFO", std::to_string(i)));
    auto all = logging::read_provider_logs("system", std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 10u);
    EXPECT_EQ(all->front().message, "9");
    EXPECT_EQ(all->back().message, "0");
    auto three = logging::read_provider_logs("system", 3);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0].message, "9");
    EXPECT_EQ((*three)[2].message, "7");
    // A limit of zero means no entries; only nullopt means all of them. A limit above the number
    // of entries gives what there is.
    EXPECT_TRUE(logging::read_provider_logs("system", 0)->empty());
    EXPECT_EQ(logging::read_provider_logs("system", 100)->size(), 10u);

    auto missing = logging::read_provider_logs("gemini-code", std::nullopt);
    // A known name without a file is a success with no entries, and reading does not create the
    // file.
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_FALSE(fs::exists(logs(home) / "gemini-code.log"));
}

TEST(ProviderLogRead, SkipsLinesThatAreNotEntries) {
    TempHome home;
    // Only the first and last lines count as entries. A carriage return, an unknown key, absent
    // details and a missing final line feed are accepted; a missing message, a repeated key and
    // bytes that are not JSON make the reader skip the line.
    write_file(logs(home) / "database.log",
               "{\"timestamp\":\"t1\",\"level\":\"INFO\",\"provider\":\"database\",\"message\":\"a\",\"details\":null}\r\n"
               "not json\n"
               "{\"timestamp\":\"t2\",\"level\":\"INFO\",\"provider\":\"database\"}\n"
               "{\"timestamp\":\"t3\",\"level\":\"INFO\",\"level\":\"WARN\",\"provider\":\"database\",\"message\":\"dup\"}\n"
               "\xff\xfe\n"
               "{\"timestamp\":\"t4\",\"level\":\"WARN\",\"provider\":\"database\",\"message\":\"b\",\"extra\":1}");
    auto r = logging::read_provider_logs("database", std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].message, "b");
    EXPECT_EQ((*r)[1].message, "a");
}

// A line past the line bound (here NUL runs, as a crash leaves them) is
// passed over wherever it stands; the entries around it are read, newest
// first, and a log past its size bound gives its newest entries.
TEST(ProviderLogRead, LinesPastTheBoundArePassedOver) {
    TempHome home;
    auto entry = [](const std::string& m) {
        return "{\"timestamp\":\"t\",\"level\":\"INFO\",\"provider\":\"system\",\"message\":\"" + m +
               "\",\"details\":null}\n";
    };
    const std::string a = entry("a"), b = entry("b");
    // One byte past the bound is the shortest run that has to be skipped.
    const std::uint64_t run = lines::kMaxLineBytes + 1;
    const fs::path log = logs(home) / "system.log";
    // Each case gives the file size and the pieces written at their offsets; the gaps between and
    // after them read as NUL bytes. In "between", for example, a fills the start, the run follows,
    // and the line feed that ends the run stands at a.size() + run.
    struct Case {
        const char* what;
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::string>> parts;
    } cases[] = {
        {"first", run + 1 + a.size() + b.size(), {{run, "\n" + a + b}}},
        {"between", a.size() + run + 1 + b.size(), {{0, a}, {a.size() + run, "\n" + b}}},
        {"last", a.size() + b.size() + run, {{0, a + b}}},
        {"last, ended", a.size() + b.size() + run + 1, {{0, a + b}, {a.size() + b.size() + run, "\n"}}},
        {"far past the size bound", (3ull << 30) + a.size() + b.size(), {{0, a + b}}},
    };
    for (const auto& c : cases) {
        write_sparse(log, c.size, c.parts);
        auto r = logging::read_provider_logs("system", std::nullopt);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        // Both entries must survive in every case, so a skipped run neither ends the reading nor
        // swallows the line next to it.
        ASSERT_EQ(r->size(), 2u) << c.what;
        EXPECT_EQ((*r)[0].message, "b") << c.what;
        EXPECT_EQ((*r)[1].message, "a") << c.what;
    }

    // More entries than the size bound holds: the newest ones.
    std::string many;
    // The entries alone already exceed the size bound, so the oldest cannot all be returned once
    // "newest" is added.
    for (int i = 0; many.size() <= file_io::kLogFileBytes; ++i) many += entry("m" + std::to_string(i));
    write_file(log, many + entry("newest"));
    auto r = logging::read_provider_logs("system", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->front().message, "newest");
    // a has a one-character message and is the shortest entry here, so the count times its size
    // never overstates the bytes read. Two entries of slack allow for lines at the edge of the
    // bound.
    EXPECT_LT(r->size() * a.size(), file_io::kLogFileBytes + a.size() * 2);
    EXPECT_NE(r->back().message, "m0");
}

TEST(ProviderLogRead, ConvertsApplicationLogLines) {
    struct Case {
        const char* line;
        bool yields;
        const char* level;
        const char* provider;
        const char* message;
    };
    // A line needs a target ended by a colon to yield an entry. The level is put in upper case,
    // the trailing fields are cut from the message, and the provider field names the provider,
    // with "app" when it is absent or its quote is never closed.
    const Case cases[] = {
        {"2025-10-21T10:15:30.123456Z  INFO korvel_desktop::logging: Session saved provider=\"database\"", true,
         "INFO", "database", "Session saved"},
        {"2025-10-21T10:15:30.123456Z ERROR korvel_desktop: Failed to initialize database: boom", true, "ERROR",
         "app", "Failed to initialize database: boom"},
        {"2025-10-21T10:15:30.123456Z  warn korvel_desktop::commands: Cannot start provider=\"claude-code\" directory=\"\"",
         true, "WARN", "claude-code", "Cannot start"},
        {"2025-10-21T10:15:30.123456Z  INFO no colon here", false, "", "", ""},
        {"2025-10-21T10:15:30.123456Z  INFO", false, "", "", ""},
        {"2025-10-21T10:15:30.123456Z  INFO t: unterminated provider=\"x", true, "INFO", "app", "unterminated"},
    };
    for (const auto& c : cases) {
        auto e = logging::convert_app_line(c.line);
        // Must be fatal, because the checks after it read the entry.
        ASSERT_EQ(e.has_value(), c.yields) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->timestamp, "2025-10-21T10:15:30.123456Z");
        EXPECT_EQ(e->level, c.level);
        EXPECT_EQ(e->provider, c.provider);
        EXPECT_EQ(e->message, c.message);
        EXPECT_FALSE(e->details.has_value());
    }
}

TEST(ProviderLogRead, ConvertsCodexAndOpenCodeLines) {
    TempHome home;
    // The lines come back in reverse, so index 4 is the first line written and index 0 the array
    // at the end.
    write_file(logs(home) / "codex.log",
               R"({"type":"response_item","payload":{"role":"user"}})"
               "\n"
               R"({"type":"session_meta","timestamp":"2025-01-01T00:00:00Z","payload":{"id":"s1","cwd":"/w"}})"
               "\n"
               R"({"type":"session_meta"})"
               "\n"
               R"({"type":7})"
               "\n"
               "[1,2]\n");
    auto codex = logging::read_provider_logs("codex", std::nullopt, providers::find_provider("codex")->convert_log_line);
    ASSERT_TRUE(codex);
    ASSERT_EQ(codex->size(), 5u);
    // An array and a type that is not a string still yield entries, both as an unknown event.
    EXPECT_EQ((*codex)[0].message, "Codex event: unknown");
    EXPECT_EQ((*codex)[1].message, "Codex event: unknown");
    // Without a payload there is no id or directory to name, so the message falls back to a
    // general one.
    EXPECT_EQ((*codex)[2].message, "Session metadata");
    EXPECT_EQ((*codex)[3].message, "Session started: s1 in /w");
    EXPECT_EQ((*codex)[3].timestamp, "2025-01-01T00:00:00Z");
    EXPECT_EQ((*codex)[4].message, "Message from user");
    EXPECT_EQ((*codex)[4].level, "INFO");
    // The whole original line is kept as details, with its keys sorted.
    EXPECT_EQ(dump_compact(*(*codex)[4].details), R"({"payload":{"role":"user"},"type":"response_item"})");

    write_file(logs(home) / "opencode.log",
               R"({"worktree":"/home/u/proj","time":{"created":1700000000000}})"
               "\n"
               R"({"worktree":"/","time":{"updated":"x"}})"
               "\n"
               R"({"id":"no worktree"})"
               "\n");
    auto oc = logging::read_provider_logs("opencode", std::nullopt, providers::find_provider("opencode")->convert_log_line);
    ASSERT_TRUE(oc);
    // The line without a worktree yields no entry, so two remain of three.
    ASSERT_EQ(oc->size(), 2u);
    EXPECT_EQ((*oc)[1].message, "Project: proj at /home/u/proj");
    // The created time is in milliseconds: 1700000000000 is 1700000000 seconds after the epoch.
    EXPECT_EQ((*oc)[1].timestamp, "2023-11-14T22:13:20+00:00");
    // The project name is the last part of the path, and "/" has none.
    EXPECT_EQ((*oc)[0].message, "Project: unknown at /");
}

TEST(ApplicationLog, MirrorsProviderEventsUnderTheDefaultFilter) {
    TempHome home;
    // A filter inherited from the environment would change which lines are kept, so it is removed
    // before logging is set up.
    unsetenv(logging::kFilterEnv);
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    ASSERT_TRUE(logging::log_provider_event("database", "ERROR", "Store broke"));
    ASSERT_TRUE(logging::log_provider_event("database", "DEBUG", "hidden detail"));
    ASSERT_TRUE(logging::log_provider_event("updater", "whatever", "levelled as info"));
    logging::app_log(logging::Level::Warn, "korvel_desktop", "Plain warning", {{"directory", "a \"b\""}});
    // The file is read right after this, so the lines have to be written out first.
    logging::flush_app_log();
    auto lines = read_lines(logs(home) / "app.log");
    ASSERT_EQ(lines.size(), 3u);
    // time with microseconds and Z, right-aligned level, target, message, fields
    const std::string& l0 = lines[0];
    // The offsets below rely on a fixed prefix: 26 characters of date and time with microseconds,
    // Z at 26, a space at 27, and a level padded to five characters from 28. "INFO" therefore
    // follows two spaces when the text is taken from 27.
    ASSERT_GE(l0.size(), 28u);
    EXPECT_EQ(l0[10], 'T');
    EXPECT_EQ(l0.substr(26, 2), "Z ");
    EXPECT_EQ(l0.substr(28), "ERROR korvel_desktop::logging: Store broke provider=\"database\"");
    // A level that is not known is logged as INFO.
    EXPECT_EQ(lines[1].substr(27), "  INFO korvel_desktop::logging: levelled as info provider=\"updater\"");
    EXPECT_EQ(lines[2].substr(27), "  WARN korvel_desktop: Plain warning directory=\"a \\\"b\\\"\"");
    // DEBUG is below the default level of the per-name logs too.
    EXPECT_EQ(read_lines(logs(home) / "database.log").size(), 1u);

    // The app log reads back through the same conversion.
    auto back = logging::read_provider_logs("app", std::nullopt);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    // The newest entry comes first, so the first line written is at index 2. Its provider comes
    // from the provider field, which is no longer part of the message.
    EXPECT_EQ((*back)[2].provider, "database");
    EXPECT_EQ((*back)[2].message, "Store broke");
}

// Programs that run many homes in turn (the suite in one process): each
// set-up writes to its own home's app.log, and a home's end ends its log.
TEST(ApplicationLog, FollowsEachHomeItIsSetUpForAndEndsWithIt) {
    // Declared outside the block so that the lines outlive the first home and can be compared at
    // the end.
    std::vector<std::string> first_lines;
    {
        TempHome first;
        ASSERT_TRUE(config::ensure_logs_dir());
        logging::init_logging(logging::Console::Stderr);
        logging::app_log(logging::Level::Warn, "korvel_desktop", "in the first home");
        logging::flush_app_log();
        first_lines = read_lines(logs(first) / "app.log");
    }
    TempHome second;
    ASSERT_TRUE(config::ensure_logs_dir());
    // Logged after the first home has ended and before logging is set up for the second, so it
    // must appear in neither file.
    logging::app_log(logging::Level::Warn, "korvel_desktop", "after the first home ended");
    logging::init_logging(logging::Console::Stderr);
    logging::app_log(logging::Level::Warn, "korvel_desktop", "in the second home");
    logging::flush_app_log();
    const auto second_lines = read_lines(logs(second) / "app.log");
    auto messages = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        // Drops the time and level, which vary or do not matter here, and keeps the text from the
        // target on.
        for (const auto& l : lines) out.push_back(l.substr(l.find("korvel_desktop: ")));
        return out;
    };
    EXPECT_EQ(messages(first_lines), std::vector<std::string>{"korvel_desktop: in the first home"});
    EXPECT_EQ(messages(second_lines), std::vector<std::string>{"korvel_desktop: in the second home"});
}

TEST(ApplicationLog, RotatesPastTenMebibytesLikeTheProviderLogs) {
    TempHome home;
    unsetenv(logging::kFilterEnv);
    auto live = logs(home) / "app.log";
    fill_to(live, logging::kRotateBytes + 1);
    for (int i = 1; i <= 5; ++i) write_file(live.string() + "." + std::to_string(i), "old" + std::to_string(i));
    logging::init_logging(logging::Console::Stderr);
    logging::app_log(logging::Level::Warn, "korvel_desktop", "first");
    logging::flush_app_log();
    EXPECT_EQ(read_file(live.string() + ".5"), "old4");
    EXPECT_EQ(read_file(live.string() + ".2"), "old1");
    // One byte past the bound and no more: "first" went to the new live file.
    EXPECT_EQ(fs::file_size(live.string() + ".1"), logging::kRotateBytes + 1);
    logging::app_log(logging::Level::Warn, "korvel_desktop", "second");
    logging::flush_app_log();
    auto lines = read_lines(live);
    // The second line joins the first, so a small live file is not rotated again.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("second"), std::string::npos);

    // Grown past the bound by the writer itself, it rotates at the write
    // after: the live file starts again with that line.
    const std::string big(64 * 1024, 'z');
    std::uint64_t before = fs::file_size(live), written = 0;
    // Writes 64 KiB at a time until the live file shrinks, which shows that it was replaced. The
    // limit of twice the bound makes a log that never rotates fail at the check below instead of
    // looping on.
    for (; written < 2 * logging::kRotateBytes; written += big.size()) {
        logging::app_log(logging::Level::Warn, "korvel_desktop", big);
        // Flushed each time so that the size read next includes this line.
        logging::flush_app_log();
        const auto size = fs::file_size(live);
        if (size < before) break;
        before = size;
    }
    ASSERT_LT(written, 2 * logging::kRotateBytes) << "never rotated";
    lines = read_lines(live);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("zzzz"), std::string::npos);
    EXPECT_GT(fs::file_size(live.string() + ".1"), logging::kRotateBytes);
    // The second rotation moved old1 on from .2, where the first had put it.
    EXPECT_EQ(read_file(live.string() + ".3"), "old1");
}

// The filter holds back only the DEBUG lines of the per-name logs here. Under "warn" the INFO line
// is still written, and a setting for another target, korvel_desktop::commands, does not let
// details through.
TEST(ProviderLog, DetailLinesOnlyWhenTheFilterLetsThemThrough) {
    struct Case {
        const char* filter;  // nullptr: unset
        bool kept;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"info", false}, Case{"warn,korvel_desktop::commands=debug", false},
                          Case{"debug", true}, Case{"info,korvel_desktop::logging=debug", true}}) {
        TempHome home;
        if (c.filter)
            setenv(logging::kFilterEnv, c.filter, 1);
        else
            unsetenv(logging::kFilterEnv);
        ASSERT_TRUE(logging::log_provider_event("database", "DEBUG", "detail"));
        ASSERT_TRUE(logging::log_provider_event("database", "INFO", "news"));
        {
            // The block ends the batch before events.log is read.
            logging::LogBatch batch;
            batch.add("events", "DEBUG", "batched detail");
            batch.add("events", "WARN", "batched warning");
        }
        const auto db = read_lines(logs(home) / "database.log");
        const auto ev = read_lines(logs(home) / "events.log");
        const std::size_t expected = c.kept ? 2u : 1u;
        EXPECT_EQ(db.size(), expected) << (c.filter ? c.filter : "unset");
        EXPECT_EQ(ev.size(), expected) << (c.filter ? c.filter : "unset");
        // Must be fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(db.empty());
        EXPECT_NE(db.back().find("\"news\""), std::string::npos);
    }
    // The variable would otherwise stay set for tests that run later in the same process.
    unsetenv(logging::kFilterEnv);
}

TEST(ApplicationLog, FilterFromTheEnvironment) {
    TempHome home;
    // The setting for a target takes precedence over the general level. Info is dropped for
    // korvel_desktop, debug is kept for korvel_desktop::commands, and trace lies below even that.
    setenv(logging::kFilterEnv, "warn,korvel_desktop::commands=debug", 1);
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    logging::app_log(logging::Level::Info, "korvel_desktop", "dropped");
    logging::app_log(logging::Level::Debug, "korvel_desktop::commands", "kept debug");
    logging::app_log(logging::Level::Warn, "korvel_desktop", "kept warn");
    logging::app_log(logging::Level::Trace, "korvel_desktop::commands", "dropped trace");
    logging::flush_app_log();
    auto lines = read_lines(logs(home) / "app.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("kept debug"), std::string::npos);
    EXPECT_NE(lines[1].find("kept warn"), std::string::npos);
    unsetenv(logging::kFilterEnv);
}
