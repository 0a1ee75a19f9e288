#include <atomic>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "providers/gemini_code/chat_conversion.hpp"
#include "providers/gemini_code/conversion_lane.hpp"
#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace gemini = korvel::providers::gemini_code;
using korvel::providers::FileChangeEvent;

namespace {

const std::string kHash = gemini::sha256_hex("/home/u/proj");

std::string message(const std::string& id, const std::string& content, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","timestamp":"2025-01-01T00:00:0)" + id.substr(id.size() - 1) +
           R"(Z","type":"gemini","content":)" + json(content).dump() + extra + "}";
}

// A message whose content is the given JSON string literal as written.
std::string raw_message(const std::string& id, const std::string& literal, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","timestamp":"2025-01-01T00:00:01Z","type":"user","content":)" + literal + extra +
           "}";
}

struct CacheDir {
    TempHome home;
    fs::path dir = home.path() / "cache";
    fs::path chat = home.path() / "session-a.json";
    CacheDir() { fs::create_directories(dir); }
    Result<gemini::ConvertedChat> convert(const std::string& text, const gemini::ConversionLimits& limits = {},
                                          std::optional<std::string> known = std::nullopt) {
        write_file(chat, text);
        return gemini::convert_chat(chat, dir, "session-a", [&](const std::string&) { return known; }, limits);
    }
};

}  // namespace

// The streamed conversion writes exactly what the whole-document one does,
// wherever the head's keys stand, wherever the directory is revealed, and
// with texts longer than the pieces the file is read in.
TEST(GeminiConversion, StreamedTranscriptEqualsTheWholeDocumentOne) {
    const std::string big(300 * 1024, 'x');
    const std::string escapes = std::string(70 * 1024, 'a') + "\"\n\t\\ \x01 é " + std::string(70 * 1024, 'b');
    const std::string call =
        R"(,"toolCalls":[{"id":"c","name":"read","args":{"b":[1,2.5,{"z":null,"a":"x"}],"absolute_path":"/home/u/proj/src/a.cpp"},"result":[{"functionResponse":{"response":{"output":"done"}}}],"status":"ok","more":1}])";
    const std::string head = R"("sessionId":"s-1","projectHash":")" + kHash + R"(","startTime":"2025-01-01T00:00:00Z")";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> known;
    };
    const std::vector<Case> cases = {
        {"head first, path late", "{" + head + R"(,"lastUpdated":"t","messages":[)" + message("m1", "hello") + "," +
                                      message("m2", big) + "," + message("m3", "see /home/u/proj/x.txt") + "]}",
         std::nullopt},
        {"head after the messages", R"({"messages":[)" + message("m1", escapes) + "," + message("m2", "", call) +
                                        "]," + head + "}",
         std::nullopt},
        {"no path, known elsewhere",
         "{" + head + R"(,"messages":[)" + message("m1", "plain") + "," +
             message("m2", "", R"(,"thoughts":[{"subject":"s","description":"d","timestamp":"t"}],"model":"g","tokens":{"input":1,"output":2,"cached":3,"thoughts":4,"tool":5,"total":15})") +
             "]}",
         std::string("/srv/known")},
        {"no messages", "{" + head + R"(,"messages":[]})", std::nullopt},
        // Over a small bound of what is held: texts kept aside in every
        // written form, a path found in a long text, long values elsewhere.
        {"long texts in every form",
         "{" + head + R"(,"messages":[)" +
             raw_message("m1", R"("\u00e9\u00E9 \ud83d\ude00 \/ \" \\ \b\f\n\r\t \u0001\u007f é€😀 é€😀 é€😀 end")",
                         R"(,"thoughts":[{"subject":"a subject longer than sixteen bytes","description":"\"quoted\" description\u2028 é€😀 long enough","timestamp":"t"}])") +
             "," + message("m2", "mentions /home/u/proj/src/deep/file.txt far past the bound") + "," +
             message("m3-an-id-longer-than-the-bound-3", "x",
                     R"(,"toolCalls":[{"id":"call-with-a-long-identifier","name":"read","args":{"absolute_path":"/home/u/proj/src/a.cpp","long":"an argument longer than the bound"},"result":[{"functionResponse":{"response":{"output":"a result longer than the bound é"}}}],"more":"an unlisted value longer than the bound","skip":"x"}])") +
             R"(],"ignored":"a skipped value longer than the bound \ud83d\ude00"})",
         std::nullopt},
    };
    for (const auto& c : cases)
        for (std::size_t over : {std::size_t{1} << 20, std::size_t{16}, std::size_t{3}}) {
        CacheDir d;
        gemini::ConversionLimits limits;
        limits.divert_over = over;
        auto got = d.convert(c.text, limits, c.known);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        auto session = gemini::parse_session(c.text);
        ASSERT_TRUE(session) << c.name << ": " << session.error();
        auto cwd = gemini::infer_cwd_from_session(*session, session->projectHash);
        if (!cwd) cwd = c.known;
        auto expected = gemini::to_jsonl(*session, cwd);
        ASSERT_TRUE(expected) << c.name;
        const std::string written = read_file(got->file);
        EXPECT_TRUE(written == *expected) << c.name << ": " << written.substr(0, 300) << "\n vs \n"
                                          << expected->substr(0, 300);
        EXPECT_EQ(got->bytes, written.size()) << c.name;
        EXPECT_EQ(got->cwd, cwd) << c.name;
        EXPECT_EQ(got->head.sessionId, "s-1") << c.name;
    }

    // What the parser refuses in a text is refused when it is kept aside.
    for (const char* literal : {R"("a long text with a bad escape \q in it")", R"("a long text, a lone \ud83d surrogate")",
                                "\"a long text with a raw\ttab in it\"", "\"a long text, bad UTF-8 \xC0\x80 in it\""}) {
        const std::string text = "{" + head + R"(,"messages":[)" + raw_message("m1", literal) + "]}";
        EXPECT_FALSE(gemini::parse_session(text)) << literal;
        for (std::size_t over : {std::size_t{1} << 20, std::size_t{8}}) {
            CacheDir d;
            gemini::ConversionLimits limits;
            limits.divert_over = over;
            auto got = d.convert(text, limits);
            ASSERT_FALSE(got) << literal;
            EXPECT_EQ(got.code(), ErrorCode::InvalidInput) << got.error();
            EXPECT_NE(got.error().find("line 1"), std::string::npos) << got.error();
        }
    }
}

// A chat refused for any reason (its text, its size, a stop, one message too
// large to hold) leaves the cached transcript as it was; a chat that only
// lacks its "lastUpdated" is not refused.
TEST(GeminiConversion, RefusalsLeaveTheCacheAndMissingLastUpdatedIsNone) {
    const std::string head = R"({"sessionId":"s","projectHash":"h","startTime":"t","messages":[)";
    CacheDir d;
    auto first = d.convert(head + message("m1", "kept") + "]}");
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->head.lastUpdated);
    EXPECT_EQ(first->last_message_time, "2025-01-01T00:00:01Z");
    const std::string kept = read_file(first->file);

    std::string many_values = "[";
    for (std::size_t i = 0; i <= gemini::kMessageValues; ++i) many_values += i ? ",1" : "1";
    many_values += "]";
    gemini::ConversionLimits small;
    small.max_bytes = 1000;
    gemini::ConversionLimits stopped;
    stopped.stop = [] { return true; };
    struct Case {
        const char* name;
        std::string text;
        gemini::ConversionLimits limits;
        ErrorCode code;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cut short", head + message("m1", "new"), {}, ErrorCode::InvalidInput, "syntax error"},
        {"repeated key", head + message("m1", "new", R"(,"id":"again")") + "]}", {}, ErrorCode::InvalidInput,
         "duplicate field `id`"},
        {"over the cap", head + message("m1", std::string(2000, 'n')) + "]}", small, ErrorCode::Limit,
         "File too large: "},
        {"stopped", head + message("m1", "new") + "]}", stopped, ErrorCode::Timeout, "stopped"},
        {"too many values in one message", head + message("m1", "new", R"(,"toolCalls":[{"id":"c","name":"n","args":)" + many_values + "}]") + "]}",
         {}, ErrorCode::InvalidInput, "an element holding more than"},
    };
    for (const auto& c : cases) {
        auto r = d.convert(c.text, c.limits);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(read_file(first->file), kept) << c.name;
    }
    // Nothing but the transcript is left in the cache directory.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(d.dir)) entries += e.path().filename() == "session-a.jsonl" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

namespace {

// A conversion that waits, for the chats named "slow", until let go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false;
    int converted = 0;
    std::vector<fs::path> ready;
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

// A chat past the quick budget is read in the background while the others
// go on; its event comes once its transcript is ready, and only while the
// file is still what was read. A chat over the cap is said once, not at
// every report.
TEST(GeminiConversionLane, LongChatsWaitInTheBackgroundAndOversizedOnesAreSaidOnce) {
    TempHome home;
    Gate gate;
    gemini::ConversionLane::Options options;
    options.quick_bytes = 100;
    options.max_bytes = 1000;
    gemini::ConversionLane lane(
        [&](const fs::path& p, const std::string&, const gemini::ConversionLimits& limits) -> Result<FileChangeEvent> {
            std::unique_lock lk(gate.mu);
            if (p.filename() == "slow.json") {
                gate.entered = true;
                gate.cv.notify_all();
                gate.cv.wait(lk, [&] { return gate.open || (limits.stop && limits.stop()); });
            }
            ++gate.converted;
            FileChangeEvent ev;
            ev.path = p;
            ev.session_id = p.stem().string();
            return ev;
        },
        [&](const fs::path& p) {
            std::lock_guard lk(gate.mu);
            gate.ready.push_back(p);
        },
        options);
    const fs::path slow = home.path() / "slow.json", quick = home.path() / "quick.json", huge = home.path() / "huge.json";
    write_file(slow, std::string(500, 's'));
    write_file(quick, "q");
    write_file(huge, std::string(2000, 'h'));

    EXPECT_FALSE(lane.resolve(slow, "h"));
    EXPECT_EQ(lane.background_files(), 1u);
    {
        std::unique_lock lk(gate.mu);
        gate.cv.wait(lk, [&] { return gate.entered; });
    }
    // Reported again while read: merged, and the other chat is not held up.
    EXPECT_FALSE(lane.resolve(slow, "h"));
    auto q = lane.resolve(quick, "h");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->session_id, "quick");

    for (int i = 0; i < 5; ++i) EXPECT_FALSE(lane.resolve(huge, "h"));
    write_file(huge, std::string(3000, 'h'));
    EXPECT_FALSE(lane.resolve(huge, "h"));
    auto lines = log_lines("gemini-code");
    EXPECT_EQ(count_lines(lines, "WARN ⚠ Gemini chat huge is not recorded: it holds 2000 bytes, more than the 1000 read "
                                 "of one chat (" + huge.string() + ")"),
              1u);
    EXPECT_EQ(lines.size(), 1u);

    gate.release();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(gate.mu);
        return !gate.ready.empty();
    }));
    auto done = lane.resolve(slow, "h");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->session_id, "slow");
    // The second report asked for one more reading; its result is stale
    // once the file changes, and is not handed out then.
    ASSERT_TRUE(wait_until([&] { return lane.background_files() == 0; }));
    write_file(slow, std::string(600, 's'));
    EXPECT_FALSE(lane.resolve(slow, "h"));
    ASSERT_TRUE(wait_until([&] { return lane.background_files() == 0; }));
    std::lock_guard lk(gate.mu);
    EXPECT_EQ(gate.converted, 4);
}

// A chat caught mid-rewrite fails at every report of it: one line names it
// for each size it fails at, on the watcher's thread and in the background
// alike, and it is said again when it breaks after a good conversion.
TEST(GeminiConversionLane, AChatStillEmptyIsNotWrittenYetRatherThanAFailure) {
    TempHome home;
    std::atomic<int> converted{0};
    gemini::ConversionLane lane(
        [&](const fs::path& p, const std::string&, const gemini::ConversionLimits&) -> Result<FileChangeEvent> {
            ++converted;
            if (read_file(p).empty()) return err(ErrorCode::InvalidInput, "unexpected end of input");
            FileChangeEvent ev;
            ev.path = p;
            ev.session_id = p.stem().string();
            return ev;
        },
        [](const fs::path&) {}, gemini::ConversionLane::Options{});
    const fs::path chat = home.path() / "session-fresh.json";
    write_file(chat, "");
    EXPECT_FALSE(lane.resolve(chat, "h"));
    EXPECT_EQ(converted.load(), 0);
    write_file(chat, "{}");
    EXPECT_TRUE(lane.resolve(chat, "h"));
    EXPECT_FALSE(has_line_starting(log_lines("gemini-code"), "ERROR "));
}

TEST(GeminiConversionLane, AFailingChatIsSaidOncePerFileAndSize) {
    TempHome home;
    gemini::ConversionLane::Options options;
    options.quick_bytes = 100;
    std::mutex mu;
    std::vector<fs::path> ready;
    gemini::ConversionLane lane(
        [](const fs::path& p, const std::string&, const gemini::ConversionLimits&) -> Result<FileChangeEvent> {
            if (read_file(p).front() != '{') return err(ErrorCode::InvalidInput, "cut short");
            FileChangeEvent ev;
            ev.path = p;
            ev.session_id = p.stem().string();
            return ev;
        },
        [&](const fs::path& p) {
            std::lock_guard lk(mu);
            ready.push_back(p);
        },
        options);
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    for (const Case& c : {Case{"quick", 10}, Case{"long", 500}}) {
        SCOPED_TRACE(c.name);
        const fs::path chat = home.path() / ("session-" + std::string(c.name) + ".json");
        auto line = [&](std::size_t bytes) {
            return count_lines(log_lines("gemini-code"), "ERROR Failed to convert Gemini JSON to JSONL: cut short (chat session-" +
                                                             std::string(c.name) + ", " + chat.string() + ", " +
                                                             std::to_string(bytes) + " bytes)");
        };
        // One report, handled to its end.
        auto report = [&] {
            auto ev = lane.resolve(chat, "h");
            EXPECT_TRUE(wait_until([&] { return lane.background_files() == 0; }));
            return ev;
        };
        write_file(chat, std::string(c.bytes, 'x'));
        for (int i = 0; i < 6; ++i) EXPECT_FALSE(report());
        EXPECT_EQ(line(c.bytes), 1u);
        write_file(chat, std::string(c.bytes + 1, 'x'));
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(report());
        EXPECT_EQ(line(c.bytes + 1), 1u);

        write_file(chat, "{" + std::string(c.bytes - 1, ' '));
        auto good = report();
        if (!good) good = report();  // read in the background: handed out at the next report
        ASSERT_TRUE(good);
        write_file(chat, std::string(c.bytes, 'x'));
        EXPECT_FALSE(report());
        EXPECT_EQ(line(c.bytes), 2u);
    }
}

namespace {

// A lane whose every conversion waits until let go, noting the chats in
// the order it starts them.
struct HeldLane {
    TempHome home;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int holding = 0;
    std::vector<std::string> started;
    std::vector<std::string> ready;
    std::unique_ptr<gemini::ConversionLane> lane;

    explicit HeldLane(std::size_t files) {
        gemini::ConversionLane::Options options;
        options.quick_bytes = 100;
        options.files = files;
        lane = std::make_unique<gemini::ConversionLane>(
            [this](const fs::path& p, const std::string&, const gemini::ConversionLimits& limits) -> Result<FileChangeEvent> {
                std::unique_lock lk(mu);
                started.push_back(p.stem().string());
                ++holding;
                cv.notify_all();
                // Asks the stop between reads, as the real conversion does.
                while (!open && !(limits.stop && limits.stop())) cv.wait_for(lk, std::chrono::milliseconds(1));
                --holding;
                cv.notify_all();
                FileChangeEvent ev;
                ev.path = p;
                ev.session_id = p.stem().string();
                return ev;
            },
            [this](const fs::path& p) {
                std::lock_guard lk(mu);
                ready.push_back(p.stem().string());
            },
            options);
    }
    // A chat longer than the quick budget: it goes to the background.
    fs::path chat(const std::string& name) {
        fs::path p = home.path() / (name + ".json");
        write_file(p, std::string(500, 'c'));
        return p;
    }
    bool wait_holding(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return holding == n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> seen(std::vector<std::string> HeldLane::*field) {
        std::lock_guard lk(mu);
        return this->*field;
    }
};

}  // namespace

// One background reader: chats are read in the order they came, a chat
// reported again while read is read once more after the ones waiting, and
// one reported again while it waits is read once.
TEST(GeminiConversionLane, BackgroundChatsAreReadInTheOrderTheyCameAndRepeatsMerge) {
    HeldLane h(64);
    const fs::path a = h.chat("a"), b = h.chat("b"), c = h.chat("c");
    EXPECT_FALSE(h.lane->resolve(a, "h"));
    ASSERT_TRUE(h.wait_holding(1));
    EXPECT_FALSE(h.lane->resolve(b, "h"));
    EXPECT_FALSE(h.lane->resolve(c, "h"));
    EXPECT_FALSE(h.lane->resolve(b, "h"));
    EXPECT_FALSE(h.lane->resolve(a, "h"));
    EXPECT_EQ(h.lane->background_files(), 3u);
    h.release();
    ASSERT_TRUE(wait_until([&] { return h.lane->background_files() == 0; }));
    EXPECT_EQ(h.seen(&HeldLane::started), (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(h.seen(&HeldLane::ready), (std::vector<std::string>{"a", "b", "c", "a"}));
}

// At the bound a further long chat is refused, said in the log, and taken
// at its next change once there is room.
TEST(GeminiConversionLane, PastTheBoundALongChatWaitsForItsNextChange) {
    HeldLane h(1);
    const fs::path a = h.chat("a"), b = h.chat("session-b");
    EXPECT_FALSE(h.lane->resolve(a, "h"));
    ASSERT_TRUE(h.wait_holding(1));
    EXPECT_FALSE(h.lane->resolve(b, "h"));
    EXPECT_EQ(h.lane->background_files(), 1u);
    EXPECT_EQ(count_lines(log_lines("gemini-code"),
                          "WARN ⚠ Too many long Gemini chats are being read at once; session-b waits for its next change"),
              1u);
    h.release();
    ASSERT_TRUE(wait_until([&] { return h.lane->background_files() == 0; }));
    EXPECT_EQ(h.seen(&HeldLane::started), std::vector<std::string>{"a"});
    EXPECT_FALSE(h.lane->resolve(b, "h"));
    ASSERT_TRUE(wait_until([&] { return h.seen(&HeldLane::ready).size() == 2; }));
    auto done = h.lane->resolve(b, "h");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->session_id, "session-b");
}

// The lane's end stops the reading in progress: its result is not handed
// out, and the chats still waiting are not read.
TEST(GeminiConversionLane, EndingTheLaneStopsTheReadAndDropsTheWaiting) {
    HeldLane h(64);
    EXPECT_FALSE(h.lane->resolve(h.chat("a"), "h"));
    ASSERT_TRUE(h.wait_holding(1));
    EXPECT_FALSE(h.lane->resolve(h.chat("b"), "h"));
    h.lane.reset();  // returns: the read saw the stop
    EXPECT_EQ(h.seen(&HeldLane::started), std::vector<std::string>{"a"});
    EXPECT_TRUE(h.seen(&HeldLane::ready).empty());
}
