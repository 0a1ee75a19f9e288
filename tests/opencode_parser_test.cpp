/*
 * Tests how an OpenCode storage tree of project, session, message and part records becomes a
 * JSON-lines transcript with a summary. The tests write record files into a temporary home, run
 * the parser over them, and compare text, counts, times and errors with values spelled out here.
 * The conversion tests go through parse_session, which returns the text in memory, and
 * write_session, which puts the same text in a file; the reader tests cover listings, look-ups,
 * ids taken from file contents, and links. Small carries the shared setup: a tree, a parser over
 * it, and the warnings that parser gives, which add up across the calls of one test.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "opencode_test_util.hpp"
#include "providers/opencode/parser.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace oc = korvel::providers::opencode;

namespace {

const fs::path kFixture = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "opencode";

// The fixture's one message without a time takes this file time.
void set_fixture_mtime(const fs::path& storage) {
    // The first entry is the access time and the second the modification time. 1700000600 is 600
    // seconds after the fixture's start of 22:13:20, so the message counts as 22:23:20.123456789,
    // and the nanoseconds show that the file time is not cut to milliseconds.
    timespec t[2] = {{1700000600, 123456789}, {1700000600, 123456789}};
    // A fatal assertion leaves this helper but not the test that called it, so after a failure
    // here the test goes on with the wrong file time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (storage / "message" / "ses_golden" / "msg_3.json").c_str(), t, 0), 0);
}

// Gathers the warnings a parser gives, in order. The sink holds a pointer to this object, so the
// object has to stay in place and outlive the parser that was given the sink.
struct Collected {
    std::vector<std::string> warnings;
    oc::WarnSink sink() {
        return [this](const std::string& m) { warnings.push_back(m); };
    }
};

// An absent time becomes "none", so a missing value shows up as a plain text mismatch instead of a
// dereference of an empty optional.
std::string iso(const std::optional<database::UtcTime>& t) { return t ? oc::format_entry_time(*t) : "none"; }

// A storage with project p (worktree /w/app) and session s of it.
struct Small {
    // The order of these members matters: the tree is built from the home's path, and the parser
    // from the tree's root and the sink of `warned`. They are destroyed in reverse, so the parser
    // goes before the list its sink writes to and the home goes last.
    TempHome home;
    OpenCodeTree tree{home.path() / "storage"};
    Collected warned;
    oc::OpenCodeParser parser{tree.root(), warned.sink()};
    // The parser is built before these records exist. The tests rely on it reading the tree at
    // each call, and go on changing files between calls.
    Small() {
        tree.project("p", "/w/app");
        tree.session("p", "s");
    }
    // Converts session s afresh and splits the transcript into lines. The function returns a
    // value, so it can't use a fatal assertion: a failed conversion is reported and gives an empty
    // list, and callers check the size before they index.
    std::vector<std::string> lines() {
        auto r = parser.parse_session("s");
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> out;
        if (!r) return out;
        std::string_view v = r->jsonl_content;
        while (!v.empty()) {
            auto nl = v.find('\n');
            out.emplace_back(v.substr(0, nl));
            // The last line has no newline after it. For "a\nb" the first pass takes "a" and drops
            // two characters, the second finds no newline, takes "b" and ends here.
            if (nl == std::string_view::npos) break;
            v.remove_prefix(nl + 1);
        }
        return out;
    }
};

}  // namespace

// Converts a stored tree and compares the result byte for byte with a stored transcript, so a
// change in key order, spacing or time format fails here.
TEST(OpenCodeConversion, FixtureTreeGivesTheGoldenTranscriptAndSummary) {
    TempHome home;
    fs::path storage = home.path() / "storage";
    // The test works on a copy because it sets a file time, which would otherwise change the
    // source tree.
    copy_tree(kFixture / "storage", storage);
    set_fixture_mtime(storage);
    oc::OpenCodeParser parser(storage);
    auto r = parser.parse_session("ses_golden");
    ASSERT_TRUE(r) << r.error();
    const std::string golden = read_file(kFixture / "ses_golden.jsonl");
    EXPECT_EQ(r->jsonl_content, golden);
    EXPECT_EQ(r->session_id, "ses_golden");
    EXPECT_EQ(r->project_name, "golden-app");
    EXPECT_EQ(r->cwd, "/home/u/golden-app");
    EXPECT_EQ(iso(r->start_time), "2023-11-14T22:13:20+00:00");
    // The end is one millisecond past the file time given to the message without a time:
    // .123456789 becomes .124456789. It shows that the end time is not simply the last message's
    // own time.
    EXPECT_EQ(iso(r->end_time), "2023-11-14T22:23:20.124456789+00:00");
    // From 22:13:20 to 22:23:20.124456789 is 600.124456789 seconds; the part below a millisecond
    // is dropped.
    EXPECT_EQ(r->duration_ms, 600124);
    EXPECT_EQ(r->tool_count, 4u);
    EXPECT_EQ(r->file_count, 1u);
    ASSERT_TRUE(r->tokens);
    // In the cache pair the written count comes first and the read count second, as the totals
    // test below shows with a cache of 2 written and 0 read.
    EXPECT_EQ(*r->tokens, (oc::OpenCodeTokens{120, 50, 10, oc::OpenCodeTokenCache{5, 230}}));
    ASSERT_TRUE(r->cost);
    // The cost is a sum of doubles, so it is compared within a tolerance instead of exactly.
    EXPECT_NEAR(*r->cost, 0.0115, 1e-12);

    // The same files convert to the same text every time.
    auto again = parser.parse_session("ses_golden");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->jsonl_content, r->jsonl_content);

    // No messages at all: an empty transcript with the project's values.
    auto empty = parser.parse_session("ses_empty");
    // A session without messages is a success, not a failure. Its times, duration, tokens and cost
    // are absent instead of zero, so a caller can tell "nothing known" from a real zero.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->jsonl_content, "");
    EXPECT_EQ(empty->start_time, std::nullopt);
    EXPECT_EQ(empty->end_time, std::nullopt);
    EXPECT_EQ(empty->duration_ms, std::nullopt);
    EXPECT_EQ(empty->tokens, std::nullopt);
    EXPECT_EQ(empty->cost, std::nullopt);
    EXPECT_EQ(empty->tool_count + empty->file_count, 0u);
    EXPECT_EQ(empty->project_name, "golden-app");
}

// Each case spoils one thing in a tree that otherwise converts, and the whole conversion has to
// fail: no partial transcript is returned. The prefix tells which kind of record failed and
// whether reading or parsing it did.
TEST(OpenCodeConversion, FailuresEndTheWholeConversionWithTheirPrefix) {
    struct Case {
        const char* name;
        std::function<void(const OpenCodeTree&)> spoil;
        std::string prefix;
    };
    // The FIFO case guards against a hang as well as a wrong message: opening a FIFO for reading
    // normally blocks until a writer comes, so the reader has to find out the file's type without
    // waiting on it.
    const std::vector<Case> cases = {
        {"project file missing", [](const auto& t) { fs::remove(t.root() / "project" / "p.json"); },
         "Failed to read project file: "},
        {"project file broken", [](const auto& t) { t.raw("project/p.json", "{"); }, "Failed to parse project JSON: "},
        {"part broken", [](const auto& t) { t.raw("part/m1/bad.json", R"({"id":"x"})"); }, "Failed to parse part JSON: "},
        {"part not UTF-8", [](const auto& t) { t.raw("part/m1/bad.json", "{\"id\":\"\xff\"}"); },
         "Failed to read part file: stream did not contain valid UTF-8"},
        {"message broken", [](const auto& t) { t.raw("message/s/m2.json", "[]"); }, "Failed to parse message JSON: "},
        {"message is a FIFO",
         [](const auto& t) { ASSERT_EQ(::mkfifo((t.root() / "message" / "s" / "fifo.json").c_str(), 0600), 0); },
         "Failed to read message file: Not a regular file"},
        {"part is a directory", [](const auto& t) { fs::create_directories(t.root() / "part" / "m1" / "d.json"); },
         "Failed to read part file: "},
        {"session without project id",
         [](const auto& t) {
             // The session's good record has to go first, or the look-up could find it instead of
             // the one written next.
             fs::remove(t.root() / "session" / "p" / "s.json");
             // A session without a projectID normally takes the name of its folder, as
             // session/b/t.json gives "b" in the look-up test. Here the folder's name is the byte
             // 0xFF, which is not valid UTF-8, so there is no name to fall back on.
             t.raw("session/\xff/s.json", R"({"id":"s","projectID":null,"time":{}})");
         },
         "Session s has no project ID"},
        {"session missing", [](const auto& t) { fs::remove(t.root() / "session" / "p" / "s.json"); },
         "Session s not found"},
        {"no session directory", [](const auto& t) { fs::remove_all(t.root() / "session"); },
         "Failed to read session base directory: "},
    };
    for (const auto& c : cases) {
        // A new tree for each case keeps one case's damage out of the next.
        Small f;
        // One good message with one good part lets the conversion get as far as the part folder
        // m1, where several cases put their broken record.
        f.tree.message("s", "m1", "user", {{"created", 1}});
        f.tree.text_part("m1", "a", "hi", 1);
        c.spoil(f.tree);
        auto r = f.parser.parse_session("s");
        ASSERT_FALSE(r) << c.name;
        // The texts that end in a colon are followed by details that depend on the system or the
        // JSON library, so the start of the error is what is compared.
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    }
}

// A record file is created empty and written a moment later: until then
// the session is what its other records say, with no failure.
TEST(OpenCodeConversion, RecordFilesNotYetWrittenAreLeftOut) {
    // An empty file is treated differently from a broken one: zero bytes are passed over without a
    // warning, while a file holding "{" or a record lacking its fields ends the conversion, as the
    // failure cases above show.
    Small f;
    f.tree.message("s", "m1", "user", {{"created", 1700000000000}});
    f.tree.text_part("m1", "a", "hi", 1700000000000);
    f.tree.raw("part/m1/b.json", "");
    f.tree.raw("message/s/m2.json", "");
    auto before = f.lines();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find(R"("text":"hi")"), std::string::npos) << before[0];
    EXPECT_TRUE(f.warned.warnings.empty());

    // Fills the part that was empty a moment ago. The same parser has to pick it up, so the
    // earlier skip must not be remembered.
    f.tree.text_part("m1", "b", "written now", 1700000000001);
    auto after = f.lines();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.back().find(R"("text":"written now")"), std::string::npos) << after.back();
}

// Pins down which parts give an entry, what time each entry carries and in which order entries
// come. Of three tool parts one is complete enough to count, and the message itself gives no entry
// because it has no text.
TEST(OpenCodeConversion, PartRulesAndEntryOrder) {
    Small f;
    // A message with tool and step-finish parts only gives tool entries.
    f.tree.message("s", "m1", "assistant", {{"created", 1700000000000}});
    // This part has a callID and a state, so it gives both a tool_use and a tool_result. It has no
    // input, which is written as null, and its status is not "completed", which marks the result
    // as an error even though it has output.
    f.tree.part("m1", "t1", "tool", {{"tool", "bash"}, {"callID", "c1"}, {"state", {{"status", ""}, {"output", "o"}}}});
    f.tree.part("m1", "t2", "tool", {{"tool", "bash"}, {"state", {{"status", "completed"}}}});  // no callID
    f.tree.part("m1", "t3", "tool", {{"tool", "bash"}, {"callID", "c3"}});                   // no state
    // Input and output are both 0 and the cost is 0, so this part adds nothing to the totals; the
    // reasoning count of 9 can't make totals on its own.
    f.tree.part("m1", "sf", "step-finish", {{"tokens", {{"input", 0}, {"output", 0}, {"reasoning", 9}}}, {"cost", 0}});
    // The message after it sorts by its first time in created, completed, ...
    f.tree.message("s", "m2", "user", {{"updated", 1700000000000}, {"completed", 1700000000500}});
    // The part's own start of 5 ms does not move the entry: the text is dated by its message,
    // whose completed time (.500) is taken ahead of its updated time (.000).
    f.tree.text_part("m2", "x", "later text", 5);
    // A file part without a url is dropped, so it appears neither in the message's content nor in
    // file_count.
    f.tree.part("m2", "y", "file", {{"filename", "f"}, {"mime", "m"}});  // no url
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"sessionId":"s","timestamp":"2023-11-14T22:13:20+00:00","type":"tool_use","message":{"role":"tool","content":[{"type":"tool_use","id":"c1","name":"bash","input":null}]},"cwd":"/w/app"})");
    // The result is dated one millisecond after the use, .000 to .001, which keeps it behind the
    // use when entries are ordered by time.
    EXPECT_EQ(lines[1], R"({"sessionId":"s","timestamp":"2023-11-14T22:13:20.001+00:00","type":"tool_result","message":{"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"o","is_error":true}]},"cwd":"/w/app"})");
    EXPECT_EQ(lines[2], R"({"sessionId":"s","timestamp":"2023-11-14T22:13:20.500+00:00","type":"user","message":{"role":"user","content":[{"type":"text","text":"later text"}]},"cwd":"/w/app"})");
    auto r = f.parser.parse_session("s");
    EXPECT_EQ(r->tool_count, 1u);
    EXPECT_EQ(r->file_count, 0u);
    EXPECT_EQ(r->tokens, std::nullopt);  // reasoning alone does not count
    EXPECT_EQ(r->cost, std::nullopt);
}

// Checks when step-finish parts give totals at all. Tokens need a positive input or output count;
// a cache read of 0 is absent in the result, not zero; a cost of -1 is not counted. In the last
// case 0.25 and 0.5 add up to 0.75, while reasoning and cache reads without input or output leave
// the tokens absent.
TEST(OpenCodeConversion, TokenAndCostTotals) {
    struct Case {
        std::vector<ojson> finishes;
        std::optional<oc::OpenCodeTokens> tokens;
        std::optional<double> cost;
    };
    const std::vector<Case> cases = {
        {{{{"tokens", {{"input", 10}}}}}, oc::OpenCodeTokens{10, 0, std::nullopt, std::nullopt}, std::nullopt},
        {{{{"tokens", {{"output", 3}, {"cache", {{"read", 0}, {"write", 2}}}}}}, {{"cost", -1.0}}},
         oc::OpenCodeTokens{0, 3, std::nullopt, oc::OpenCodeTokenCache{2, std::nullopt}},
         std::nullopt},
        {{{{"cost", 0.25}}, {{"cost", 0.5}}, {{"tokens", {{"reasoning", 4}, {"cache", {{"read", 1}}}}}}}, std::nullopt,
         0.75},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Small f;
        f.tree.message("s", "m", "assistant", {{"created", 1}});
        for (std::size_t k = 0; k < cases[i].finishes.size(); ++k)
            f.tree.part("m", "f" + std::to_string(k), "step-finish", cases[i].finishes[k]);
        auto r = f.parser.parse_session("s");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->tokens, cases[i].tokens) << i;
        // Exact comparison works here because 0.25, 0.5 and 0.75 have exact binary forms.
        EXPECT_EQ(r->cost, cases[i].cost) << i;
        // Step-finish parts feed the totals and write no line of their own.
        EXPECT_EQ(r->jsonl_content, "") << i;
    }
}

TEST(OpenCodeConversion, TimesAndProjectNames) {
    // Millisecond times as written in the timestamps.
    const std::vector<std::pair<std::int64_t, std::string>> times = {
        {1700000000000, "2023-11-14T22:13:20+00:00"},
        {1700000000123, "2023-11-14T22:13:20.123+00:00"},
        {-1, "1969-12-31T23:59:59.999+00:00"},
    };
    // The fraction is written when it is not zero. The time before 1970 checks rounding: -1 ms has
    // to become second -1 with 999 ms, which a division that rounds toward zero would get wrong.
    for (const auto& [ms, text] : times) EXPECT_EQ(oc::format_entry_time(*oc::time_from_millis(ms)), text);
    // A millisecond count too large for the time type gives no value instead of wrapping round to
    // some other date.
    EXPECT_EQ(oc::time_from_millis(INT64_MAX), std::nullopt);

    // The name is the last component of the worktree. A slash at the end does not count, and a
    // path that ends in no real name ("/", ".", "..") or in bytes that are not UTF-8 gives
    // "unknown".
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/home/u/app", "app"}, {"/home/u/app/", "app"}, {"/", "unknown"},      {"", "unknown"},
        {".", "unknown"},       {"/a/..", "unknown"},    {"/a/\xff", "unknown"}, {"rel/x", "x"},
    };
    for (const auto& [worktree, name] : names) EXPECT_EQ(oc::project_name_of(worktree), name) << worktree;

    // An unusable message time falls back to the file's own time, and a
    // tool part without a start takes the message time.
    Small f;
    fs::path m = f.tree.message("s", "m", "user", {{"created", INT64_MAX}});
    f.tree.part("m", "t", "tool", {{"tool", "x"}, {"callID", "c"}, {"state", {{"status", "completed"}, {"output", ""}}}});
    // 5000 nanoseconds are 5 microseconds, so the use is stamped .000005 and the result, one
    // millisecond later, .001005. The odd fraction proves that the time came from the file.
    timespec ts[2] = {{1700000000, 5000}, {1700000000, 5000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, m.c_str(), ts, 0), 0);
    auto lines = f.lines();
    // Two lines, although the output is an empty text: an output that is present gives a result
    // entry, whatever its length.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("timestamp":"2023-11-14T22:13:20.000005+00:00","type":"tool_use")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("timestamp":"2023-11-14T22:13:20.001005+00:00","type":"tool_result")"), std::string::npos);
}

TEST(OpenCodeReader, ListingsLookUpsAndBrokenFiles) {
    TempHome home;
    OpenCodeTree tree(home.path() / "storage");
    oc::OpenCodeParser parser(tree.root());
    // Nothing there yet.
    auto none = parser.get_all_projects();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // Before OpenCode has written anything, listings are empty successes, while loading one named
    // session is an error, as the next check shows.
    EXPECT_TRUE(parser.get_sessions_for_project("p")->empty());
    auto missing = parser.load_session("s");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read session base directory: ")) << missing.error();

    tree.project("a", "/w/a");
    tree.project("b", "/w/b");
    // A broken project is reported and passed over, and the listing goes on. This differs from
    // converting a session, where a broken project file ends the conversion.
    tree.raw("project/broken.json", "{\"id\":");
    tree.raw("project/c.JSON", "{}");
    ::testing::internal::CaptureStderr();
    auto projects = parser.get_all_projects();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(projects) << projects.error();
    EXPECT_EQ(projects->size(), 2u);
    EXPECT_NE(err.find("Failed to load project from " + (tree.root() / "project" / "broken.json").string() + ": "),
              std::string::npos)
        << err;

    // Ids come from the file names; the contents here are bare "{}" and are not looked at. The
    // last ".json" is cut off, so s.2.json gives "s.2" and .s3.json gives ".s3". The ending is
    // matched by case, which leaves S4.JSON out, and .bak and a name without an ending are no
    // records.
    for (const char* name : {"s1.json", "s.2.json", ".s3.json", "S4.JSON", "s5.json.bak", "notes"})
        tree.raw(std::string("session/a/") + name, "{}");
    auto ids = parser.get_sessions_for_project("a");
    ASSERT_TRUE(ids);
    // A directory is read in no fixed order, so the ids are sorted before they are compared.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{".s3", "s.2", "s1"}));

    // A session without projectID takes its directory's name.
    tree.raw("session/b/t.json", R"({"id":"t","time":{}})");
    EXPECT_EQ(parser.get_project_for_session("t"), "b");
    EXPECT_EQ(parser.get_project_for_session("unknown-one"), std::nullopt);

    // A part's session comes from the message file named by its directory;
    // a broken copy is passed over for a good one.
    tree.raw("message/s-bad/m1.json", "{");
    // The order in which the two message folders are visited is not fixed, so the broken copy must
    // not end the search whether it is met first or second.
    tree.message("s-good", "m1", "user", {});
    // The part file is not written anywhere in this test: the look-up needs the name of its
    // folder, m1, and not its contents.
    EXPECT_EQ(parser.get_session_for_part(tree.root() / "part" / "m1" / "x.json"), "s-good");
    EXPECT_EQ(parser.get_session_for_part(tree.root() / "part" / "m9" / "x.json"), std::nullopt);
    // A bare file name has no folder to name the message, which gives no session instead of an
    // error.
    EXPECT_EQ(parser.get_session_for_part("x.json"), std::nullopt);
}

// Ids read from records are used to build paths, so each must be one plain component. From
// storage/project, "../../outside" would lead to outside.json in the home, and from storage/part,
// "../../escape" to the escape folder there. Both targets exist, so a reader that followed the ids
// would find something instead of failing for lack of a file.
TEST(OpenCodeReader, IdsFromFileContentsNeverLeaveTheTree) {
    Small f;
    // Files outside the storage tree that the ids would name.
    write_file(f.home.path() / "outside.json", R"({"id":"o","worktree":"/etc","time":{}})");
    write_file(f.home.path() / "escape" / "m.json", R"({"id":"m","role":"user","sessionID":"s","time":{}})");

    // A session whose projectID climbs out: skipped with a warning.
    f.tree.session("p", "up", {{"projectID", "../../outside"}});
    auto r = f.parser.parse_session("up");
    ASSERT_FALSE(r);
    // The error names the id as the cause, unlike "not found" or "no project ID", since the record
    // itself was there and readable.
    EXPECT_EQ(r.error(), "Session up has a project ID that is not one plain path component");
    EXPECT_EQ(f.parser.get_project_for_session("up"), std::nullopt);

    // A message whose id names another directory: skipped, the rest converts.
    f.tree.raw("message/s/m1.json", R"({"id":"../../escape","role":"user","sessionID":"s","time":{"created":1}})");
    f.tree.message("s", "m2", "user", {{"created", 2}});
    f.tree.text_part("m2", "a", "kept", 2);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);

    // A message whose sessionID is a path: no session for its parts.
    f.tree.raw("message/s/m3.json", R"({"id":"m3","role":"user","sessionID":"a/b","time":{}})");
    EXPECT_EQ(f.parser.get_session_for_part(f.tree.root() / "part" / "m3" / "x.json"), std::nullopt);

    // A project whose id is a path is not listed.
    f.tree.raw("project/q.json", R"({"id":"..","worktree":"/w/q","time":{}})");
    auto projects = f.parser.get_all_projects();
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->size(), 1u);
    // An id that is not one component is an error here, not an empty list, so a caller can tell it
    // from a project without sessions. It adds no warning to the count below.
    EXPECT_FALSE(f.parser.get_sessions_for_project(".."));

    // Each look-up of the session meets its record again.
    ASSERT_EQ(f.warned.warnings.size(), 5u);
    // The two look-ups of "up" give entries 0 and 1, the message id gives 2, the sessionID 3 and
    // the listed project 4. The reader itself does not hold back repeats.
    EXPECT_EQ(f.warned.warnings[1], f.warned.warnings[0]);
    EXPECT_EQ(f.warned.warnings[0], "⚠ Skipping OpenCode session " + (f.tree.root() / "session/p/up.json").string() +
                                        ": its projectID is not one plain path component: \"../../outside\"");
    EXPECT_NE(f.warned.warnings[2].find("its id is not"), std::string::npos) << f.warned.warnings[2];
    EXPECT_NE(f.warned.warnings[3].find("its sessionID is not"), std::string::npos) << f.warned.warnings[3];
    EXPECT_TRUE(f.warned.warnings[4].starts_with("⚠ Skipping OpenCode project ")) << f.warned.warnings[4];
}

// A parser built without a sink writes its warnings to the provider's log at WARN level. The
// parser inside the fixture has its own sink and is not used here.
TEST(OpenCodeReader, DefaultWarningsGoToTheProviderLog) {
    Small f;
    f.tree.raw("project/q.json", R"({"id":"a/b","worktree":"/w/q","time":{}})");
    oc::OpenCodeParser logged(f.tree.root());
    ASSERT_TRUE(logged.get_all_projects());
    auto lines = log_lines("opencode");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN ⚠ Skipping OpenCode project " + (f.tree.root() / "project/q.json").string() +
                            ": its id is not one plain path component: \"a/b\"");
}

// A record or a folder of records moved elsewhere with a link left in its
// place is read through the link, under the link's name in the tree, at
// every level; a link into ~/.korvel is not, nor one that leads nowhere,
// back up the tree or to a second name inside it.
TEST(OpenCodeReader, LinksInsideTheTreeAreReadThroughButNeverIntoTheProgramsFolder) {
    struct Case {
        const char* what;
        // Makes the link(s) in `f`'s tree to what it writes in `away`.
        std::function<void(Small& f, const fs::path& away)> make;
        const char* session;  // the session read
        const char* listed_in;  // the session folder it is listed in, when a link makes it
        bool read;            // the text behind the link is in its transcript
        bool warned;          // the reader names the link (the watch names the others)
    };
    // Builds the text of a part record. The word BEHIND goes into records placed behind a link, so
    // finding it in the transcript tells whether that link was followed.
    auto text_part = [](const std::string& id, const std::string& message, const std::string& text) {
        return ojson({{"id", id}, {"type", "text"}, {"messageID", message}, {"text", text}, {"time", {{"start", 2}}}}).dump();
    };
    auto message = [](const std::string& id) {
        return ojson({{"id", id}, {"role", "user"}, {"sessionID", "s"}, {"time", {{"created", 2}}}}).dump();
    };
    // Creating the link fails if something already has that name, so the cases that replace an
    // existing record or folder remove it first.
    auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<Case> cases = {
        {"a session record", [&](Small& f, const fs::path& away) {
             write_file(away / "ln.json", R"({"id":"ln","projectID":"p","time":{}})");
             link(away / "ln.json", f.tree.root() / "session" / "p" / "ln.json");
             f.tree.message("ln", "m1", "user", {{"created", 2}});
             write_file(f.tree.root() / "part" / "m1" / "a.json", text_part("a", "m1", "BEHIND"));
         }, "ln", "p", true, false},
        {"a session folder", [&](Small& f, const fs::path& away) {
             // The record says project "p" but lies in the folder linked as "q". The listing goes
             // by the folder's name in the tree, which is why this session is expected under "q".
             write_file(away / "q" / "lq.json", R"({"id":"lq","projectID":"p","time":{}})");
             link(away / "q", f.tree.root() / "session" / "q");
             f.tree.message("lq", "m1", "user", {{"created", 2}});
             write_file(f.tree.root() / "part" / "m1" / "a.json", text_part("a", "m1", "BEHIND"));
         }, "lq", "q", true, false},
        {"a message record", [&](Small& f, const fs::path& away) {
             write_file(away / "m1.json", message("m1"));
             link(away / "m1.json", f.tree.root() / "message" / "s" / "m1.json");
             write_file(f.tree.root() / "part" / "m1" / "a.json", text_part("a", "m1", "BEHIND"));
         }, "s", nullptr, true, false},
        {"a message folder", [&](Small& f, const fs::path& away) {
             write_file(away / "msgs" / "m1.json", message("m1"));
             link(away / "msgs", f.tree.root() / "message" / "s");
             write_file(f.tree.root() / "part" / "m1" / "a.json", text_part("a", "m1", "BEHIND"));
         }, "s", nullptr, true, false},
        {"a part record", [&](Small& f, const fs::path& away) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             write_file(away / "a.json", text_part("a", "m1", "BEHIND"));
             link(away / "a.json", f.tree.root() / "part" / "m1" / "a.json");
         }, "s", nullptr, true, false},
        {"a part folder", [&](Small& f, const fs::path& away) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             write_file(away / "parts" / "a.json", text_part("a", "m1", "BEHIND"));
             link(away / "parts", f.tree.root() / "part" / "m1");
         }, "s", nullptr, true, false},
        {"a project record", [&](Small& f, const fs::path& away) {
             // A project has no text of its own in the transcript, so the mark is put in its
             // worktree, which comes out as the cwd of each line. The message written below is
             // needed to have a line at all.
             write_file(away / "p.json", R"({"id":"p","worktree":"/w/BEHIND","time":{}})");
             fs::remove(f.tree.root() / "project" / "p.json");
             link(away / "p.json", f.tree.root() / "project" / "p.json");
             f.tree.message("s", "m1", "user", {{"created", 2}});
             f.tree.text_part("m1", "a", "here", 2);
         }, "s", nullptr, true, false},
        {"a folder of records linked a second time inside the tree", [&](Small& f, const fs::path&) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             f.tree.text_part("m1", "a", "here", 2);
             // The target already has a place in the tree as part/m9. Following the link would
             // give the same records a second name, so m1 is left without parts.
             write_file(f.tree.root() / "part" / "m9" / "a.json", text_part("a", "m1", "BEHIND"));
             fs::remove_all(f.tree.root() / "part" / "m1");
             link(f.tree.root() / "part" / "m9", f.tree.root() / "part" / "m1");
         }, "s", nullptr, false, false},
        {"a link that leads nowhere, and one back up the tree", [&](Small& f, const fs::path& away) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             f.tree.text_part("m1", "a", "here", 2);
             link(away / "gone.json", f.tree.root() / "part" / "m1" / "b.json");
             // This link points at its own parent folder, so a walk that followed it would come
             // back to where it started.
             link(f.tree.root() / "session", f.tree.root() / "session" / "up");
         }, "s", nullptr, false, false},
        {"a part record into ~/.korvel", [&](Small& f, const fs::path&) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             f.tree.text_part("m1", "a", "here", 2);
             write_file(f.home.korvel() / "a.json", text_part("b", "m1", "BEHIND"));
             link(f.home.korvel() / "a.json", f.tree.root() / "part" / "m1" / "b.json");
         }, "s", nullptr, false, true},
        {"a part folder into ~/.korvel", [&](Small& f, const fs::path&) {
             f.tree.message("s", "m1", "user", {{"created", 2}});
             // The linked folder is one the program writes to itself; reading it as OpenCode
             // records would feed the program's own output back in.
             write_file(f.home.korvel() / "cache" / "opencode" / "a.json", text_part("a", "m1", "BEHIND"));
             link(f.home.korvel() / "cache" / "opencode", f.tree.root() / "part" / "m1");
         }, "s", nullptr, false, false},
        {"a session record into ~/.korvel", [&](Small& f, const fs::path&) {
             write_file(f.home.korvel() / "ln.json", R"({"id":"ln","projectID":"p","time":{}})");
             link(f.home.korvel() / "ln.json", f.tree.root() / "session" / "p" / "ln.json");
             f.tree.message("ln", "m1", "user", {{"created", 2}});
             write_file(f.tree.root() / "part" / "m1" / "a.json", text_part("a", "m1", "BEHIND"));
         }, "ln", "p", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Small f;
        c.make(f, f.home.path() / "elsewhere");
        auto r = f.parser.parse_session(c.session);
        if (c.read) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_NE(r->jsonl_content.find("BEHIND"), std::string::npos) << r->jsonl_content;
        } else if (r) {
            EXPECT_EQ(r->jsonl_content.find("BEHIND"), std::string::npos) << r->jsonl_content;
        }
        if (c.listed_in) {
            auto sessions = f.parser.get_sessions_for_project(c.listed_in);
            ASSERT_TRUE(sessions);
            // Counting instead of searching also catches a session that is listed twice, once
            // under the link and once under its target.
            EXPECT_EQ(std::count(sessions->begin(), sessions->end(), c.session), c.read ? 1 : 0);
        }
        auto projects = f.parser.get_all_projects();
        ASSERT_TRUE(projects);
        // Whatever a case did with links, the tree still has its one project, "p", including the
        // case where its record is itself a link.
        EXPECT_EQ(projects->size(), 1u);
        if (c.warned) {
            // Once for each look (a watcher says each text once).
            ASSERT_FALSE(f.warned.warnings.empty());
            // The number of looks is left open, but each has to give the same text, which is what
            // lets a receiver drop repeats by comparing them.
            for (const auto& w : f.warned.warnings) EXPECT_EQ(w, f.warned.warnings[0]);
            EXPECT_TRUE(f.warned.warnings[0].starts_with("⚠ Skipping OpenCode path " + f.tree.root().string()) &&
                        f.warned.warnings[0].find("is inside ~/.korvel") != std::string::npos)
                << f.warned.warnings[0];
        } else {
            EXPECT_EQ(f.warned.warnings, std::vector<std::string>{});
        }
    }
}

// The rules for links inside the tree don't apply to the root: a root that is itself a link is
// followed.
TEST(OpenCodeReader, ALinkedStorageRootIsTheUsersChoiceAndIsRead) {
    TempHome home;
    OpenCodeTree tree{home.path() / "real-storage"};
    tree.project("p", "/w/app");
    tree.session("p", "s");
    tree.message("s", "m1", "user", {{"created", 2}});
    tree.text_part("m1", "a", "hello", 2);
    fs::create_symlink(tree.root(), home.path() / "storage");
    // This sink fails the test on any warning, so the linked root has to be read without one.
    oc::OpenCodeParser parser(home.path() / "storage", [](const std::string& m) { ADD_FAILURE() << m; });
    auto r = parser.parse_session("s");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->jsonl_content.find("hello"), std::string::npos);
}

namespace {

// A part file of `bytes` that holds no data (a hole): a reader that refuses
// it by its size never reads it.
fs::path sparse_part(const OpenCodeTree& tree, const std::string& message_id, const std::string& id,
                     std::uint64_t bytes) {
    // The file starts with "{" and, once lengthened, reads as zero bytes after it. That is not
    // valid JSON, so a reader that did parse it would fail the conversion instead of passing it
    // over.
    fs::path p = tree.raw("part/" + message_id + "/" + id + ".json", "{");
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes)), 0);
    return p;
}

}  // namespace

// write_session has to give the same bytes as parse_session whichever way a text travels: held in
// memory, or kept aside once it is longer than divert_over. Several limits are tried so that both
// ways are used on the same records.
TEST(OpenCodeConversion, TheWrittenTranscriptAndTheSummaryMatchTheInMemoryOne) {
    TempHome home;
    fs::path storage = home.path() / "storage";
    copy_tree(kFixture / "storage", storage);
    set_fixture_mtime(storage);
    oc::OpenCodeParser parser(storage);
    const fs::path file = home.path() / "out" / "ses_golden.jsonl";
    fs::create_directories(file.parent_path());
    // The old contents check that the file is replaced and not appended to or partly overwritten.
    write_file(file, "old text, replaced whole");
    auto written = parser.write_session("ses_golden", file);
    ASSERT_TRUE(written) << written.error();
    const std::string golden = read_file(kFixture / "ses_golden.jsonl");
    EXPECT_EQ(read_file(file), golden);
    EXPECT_EQ(written->transcript_bytes, golden.size());
    // The text is in the file, so the result carries its size and leaves the in-memory text empty.
    EXPECT_EQ(written->jsonl_content, "");
    // The spool is an unnamed file: nothing is left beside the transcript.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // With every text past a few bytes kept aside while read, the same.
    for (std::size_t over : {std::size_t{0}, std::size_t{4}, std::size_t{16}}) {
        oc::ConvertBounds aside;
        aside.divert_over = over;
        auto again = parser.write_session("ses_golden", file, aside);
        ASSERT_TRUE(again) << over << ": " << again.error();
        EXPECT_EQ(read_file(file), golden) << over;
    }

    // Long texts in every written form, through the spool and in memory.
    {
        Small f;
        f.tree.message("s", "m1", "user", {{"created", 1700000000000}});
        // The text mixes escapes, hex digits in both cases, a surrogate pair and raw characters of
        // two to four bytes. With a small limit the switch to keeping aside falls inside it, so
        // decoding has to carry on correctly across that point.
        f.tree.raw("part/m1/a.json",
                   R"({"id":"a","type":"text","time":{"start":1},"text":"\u00e9\u00E9 \ud83d\ude00 \/ \" \\ \b\f\n\r\t \u0001\u007f é€😀 é€😀 end"})");
        f.tree.raw("part/m1/b.json",
                   R"({"id":"b","type":"file","time":{"start":2},"filename":"a file name","mime":"text/plain","url":"data:text/plain,\u00e9 long enough"})");
        // The metadata is not part of the transcript, but its text is longer than the small
        // limits, so skipping a long text is tried too.
        f.tree.raw("part/m1/c.json",
                   R"({"id":"c","type":"tool","time":{"start":3},"tool":"bash-long-name","callID":"call-long-identifier","state":{"status":"completed","input":{"command":"a long command é"},"output":"an output \ud834\udd1e long enough","title":"a long title here"},"metadata":{"skipped":"a skipped text long enough"}})");
        auto memory = f.parser.parse_session("s");
        ASSERT_TRUE(memory) << memory.error();
        // The limit of 1048576 bytes keeps these texts in memory, while 8 and 1 send them aside;
        // the in-memory conversion is the reference for each.
        for (std::size_t over : {std::size_t{1} << 20, std::size_t{8}, std::size_t{1}}) {
            oc::ConvertBounds aside;
            aside.divert_over = over;
            const fs::path out = f.home.path() / "s.jsonl";
            auto w = f.parser.write_session("s", out, aside);
            ASSERT_TRUE(w) << over << ": " << w.error();
            EXPECT_EQ(read_file(out), memory->jsonl_content) << over;
        }
        // What the parser refuses in a text is refused when kept aside.
        for (const char* bad : {R"("a long text \q")", R"("a long \udc00 text")", "\"a long\x01text\"", "\"a long \xC0\x80 text\""}) {
            // The texts are an unknown escape, a lone low surrogate, a raw control character and
            // an overlong UTF-8 form. Each is written over the last in the same file, so one bad
            // part is present at a time.
            f.tree.raw("part/m1/d.json", std::string(R"({"id":"d","type":"text","text":)") + bad + "}");
            EXPECT_FALSE(f.parser.parse_session("s")) << bad;
            oc::ConvertBounds aside;
            aside.divert_over = 4;
            auto w = f.parser.write_session("s", f.home.path() / "bad.jsonl", aside);
            ASSERT_FALSE(w) << bad;
            EXPECT_TRUE(w.error().starts_with("Failed to parse part JSON: ")) << w.error();
        }
    }

    // The summary is made without a transcript, yet its times, counts and tokens have to match
    // those of the written conversion.
    auto summary = parser.summarize_session("ses_golden");
    ASSERT_TRUE(summary) << summary.error();
    for (const auto* s : {&*written, &*summary}) {
        EXPECT_EQ(iso(s->start_time), "2023-11-14T22:13:20+00:00");
        EXPECT_EQ(iso(s->end_time), "2023-11-14T22:23:20.124456789+00:00");
        EXPECT_EQ(s->tool_count, 4u);
        EXPECT_EQ(s->file_count, 1u);
        EXPECT_EQ(*s->tokens, (oc::OpenCodeTokens{120, 50, 10, oc::OpenCodeTokenCache{5, 230}}));
    }
    EXPECT_EQ(summary->jsonl_content, "");
}

// An oversized record is handled more gently than a broken one: it is left out with a warning and
// the rest of the session is still written, here with the parts on either side of it joined in one
// entry.
TEST(OpenCodeConversion, ARecordPastTheBoundIsLeftOutWithAWarningNamingItsSize) {
    Small f;
    f.tree.message("s", "m1", "user", {{"created", 1700000000000}});
    f.tree.text_part("m1", "a", "kept before", 1);
    // One byte over is the smallest size that must be refused: 67108864 + 1 gives the 67108865 in
    // the warning. The message below is 7 over, which gives 67108871, so the two sizes can be told
    // apart.
    const fs::path big = sparse_part(f.tree, "m1", "big", oc::kRecordFileBytes + 1);
    f.tree.text_part("m1", "c", "kept after", 3);
    // A message past the bound takes its parts with it.
    f.tree.raw("message/s/m2.json", "{");
    ASSERT_EQ(::truncate((f.tree.root() / "message/s/m2.json").c_str(), static_cast<off_t>(oc::kRecordFileBytes + 7)), 0);

    const fs::path file = f.home.path() / "s.jsonl";
    auto r = f.parser.write_session("s", file);
    ASSERT_TRUE(r) << r.error();
    const std::string text = read_file(file);
    EXPECT_NE(text.find(R"([{"type":"text","text":"kept before"},{"type":"text","text":"kept after"}])"),
              std::string::npos)
        << text;
    ASSERT_EQ(f.warned.warnings.size(), 2u);
    // The part's warning comes second although its file was made first, because the oversized
    // message is met before the parts are read.
    EXPECT_EQ(f.warned.warnings[1], "⚠ Skipping OpenCode part " + big.string() + ": 67108865 bytes, over the 67108864-byte "
                                    "limit of one record; session s is recorded without it");
    EXPECT_TRUE(f.warned.warnings[0].starts_with("⚠ Skipping OpenCode message ")) << f.warned.warnings[0];
    EXPECT_NE(f.warned.warnings[0].find("67108871 bytes"), std::string::npos) << f.warned.warnings[0];
}

// Three ways to break off a conversion: too many bytes, too late, and a stop asked for from
// outside. The code tells them apart: Busy for the two limits of a quick attempt, Unavailable for
// the stop. In each case no transcript file may appear.
TEST(OpenCodeConversion, AQuickAttemptGivesUpAndAStopEndsItWritingNothing) {
    Small f;
    f.tree.message("s", "m1", "user", {{"created", 1700000000000}});
    f.tree.text_part("m1", "a", std::string(4096, 'x'), 1);
    f.tree.text_part("m1", "b", "y", 2);
    const fs::path file = f.home.path() / "s.jsonl";

    oc::ConvertBounds few_bytes;
    // The first part alone holds 4096 characters, so a limit of 2048 bytes is passed before the
    // session is read through.
    few_bytes.give_up_bytes = 2048;
    oc::ConvertBounds past_time;
    // The moment has already come when the conversion starts, so the first check of the clock
    // gives up.
    past_time.give_up_at = std::chrono::steady_clock::now();
    oc::ConvertBounds stopped;
    int asked = 0;
    // The first two questions are answered no and the third yes, so the stop arrives after work
    // has begun and not at the first check.
    stopped.stopped = [&] { return ++asked > 2; };
    const std::vector<std::pair<const oc::ConvertBounds*, ErrorCode>> cases = {
        {&few_bytes, ErrorCode::Busy}, {&past_time, ErrorCode::Busy}, {&stopped, ErrorCode::Unavailable}};
    for (const auto& [bounds, code] : cases) {
        auto r = f.parser.write_session("s", file, *bounds);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.code(), code) << r.error();
        EXPECT_FALSE(fs::exists(file));
    }
    // Within its bounds the same session converts.
    few_bytes.give_up_bytes = 1 << 20;
    ASSERT_TRUE(f.parser.write_session("s", file, few_bytes));
    EXPECT_NE(read_file(file).find("\"text\":\"y\""), std::string::npos);
    // Breaking off is told through the error code alone; it gives no warning.
    EXPECT_TRUE(f.warned.warnings.empty());
}

// A tool's input comes out as the whole part file parsed and written back
// would give it: keys in byte order at every depth, the last of a repeated
// key, strings and numbers in the library's forms; arrays keep their order.
TEST(OpenCodeConversion, AToolInputIsWrittenWithItsKeysInByteOrderAtEveryDepth) {
    const std::string input = R"({
        "filePath": "/w/a.ts", "b": 2,
        "a": {"z": 1, "y": [3, {"d": 0, "c": 1}], "z": {"k": "last", "j": [ ]}},
        "b": 3, "\u0061b": "an escaped key", "B": [], "\u00e9": 1, "e\u0301": 2, " ": {},
        "n": [1.0, 1e2, -0, -5, 18446744073709551616, 12345678901234567890, 0.1e-2, 1E+2, 9223372036854775807, -9223372036854775808],
        "s": "\u00e9\/\"\t\u0001 \ud83d\ude00"
    })";
    // The order follows the decoded bytes: space, B, a, ab, b, e with its mark (0x65 first),
    // filePath, n, s, and last the single é, which starts with 0xC3. 18446744073709551616 is one
    // past the largest unsigned 64-bit number and turns into a double, while 12345678901234567890
    // still fits and keeps its digits.
    const std::string golden =
        R"({" ":{},"B":[],"a":{"y":[3,{"c":1,"d":0}],"z":{"j":[],"k":"last"}},"ab":"an escaped key","b":3,)"
        R"("e)" "\xcc\x81" R"(":2,"filePath":"/w/a.ts",)"
        R"("n":[1.0,100.0,0,-5,1.8446744073709552e+19,12345678901234567890,0.001,100.0,9223372036854775807,-9223372036854775808],)"
        R"("s":")" "\xc3\xa9" R"(/\"\t\u0001 )" "\xf0\x9f\x98\x80" R"(",)" "\"\xc3\xa9\"" R"(:1})";
    const std::string part = R"({"id":"t","type":"tool","time":{"start":1700000000000},"tool":"edit","callID":"c1",)"
                             R"("state":{"status":"completed","input":)" + input + "}}";
    // The whole-document form: the library's parse of the part, written back.
    ASSERT_EQ(json::parse(part)["state"]["input"].dump(), golden);

    Small f;
    f.tree.message("s", "m1", "assistant", {{"created", 1700000000000}});
    f.tree.raw("part/m1/t.json", part);
    const std::string line = R"({"sessionId":"s","timestamp":"2023-11-14T22:13:20+00:00","type":"tool_use","message":)"
                             R"({"role":"tool","content":[{"type":"tool_use","id":"c1","name":"edit","input":)" +
                             golden + R"(}]},"cwd":"/w/app"})";
    auto memory = f.parser.parse_session("s");
    ASSERT_TRUE(memory) << memory.error();
    // The whole transcript is this one line with no newline at the end. The state has no output,
    // so no tool_result follows the tool_use even though the status is "completed".
    EXPECT_EQ(memory->jsonl_content, line);
    // The larger limit keeps the strings in memory; with 4, longer ones such as "filePath" and
    // "/w/a.ts" go past it, and the sorting of keys must not change.
    for (std::size_t over : {std::size_t{1} << 20, std::size_t{4}}) {
        oc::ConvertBounds aside;
        aside.divert_over = over;
        const fs::path out = f.home.path() / "s.jsonl";
        auto w = f.parser.write_session("s", out, aside);
        ASSERT_TRUE(w) << over << ": " << w.error();
        EXPECT_EQ(read_file(out), line) << over;
    }
}
