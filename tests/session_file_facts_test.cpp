// The session-file facts reader on files that are big, odd or changing:
// lines over the bound, NUL runs and holes, files cut or grown under it.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "providers/session_file_facts.hpp"
#include "providers/session_scanner.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using providers::db_helpers::FactsLimits;
using providers::db_helpers::read_session_file_facts;
using providers::db_helpers::SessionFileFacts;

namespace {

// `sec` counts from 10:00:00, so 75 gives 10:01:15. Values have to stay below 3600, since the hour
// is fixed.
std::string ts(int sec) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2025-01-01T10:%02d:%02dZ", sec / 60, sec % 60);
    return buf;
}

// A timestamped line; `pad` grows it to about that many bytes.
std::string line(int sec, const std::string& cwd = "", std::size_t pad = 0) {
    std::string s = R"({"type":"user","timestamp":")" + ts(sec) + "\"";
    if (!cwd.empty()) s += R"(,"cwd":")" + cwd + "\"";
    // The added key with its opening quote takes 9 bytes, and the closing quote and brace 2 more,
    // hence the 11: a padded line is exactly `pad` bytes long. The condition keeps the unsigned
    // subtraction from wrapping, so a `pad` too small for the extra field is ignored and the line
    // comes out longer than asked.
    if (pad > s.size() + 12) s += R"(,"text":")" + std::string(pad - s.size() - 11, 'x') + "\"";
    return s + "}";
}

// The inverse of ts(): the constant is 2025-01-01T10:00:00Z, so a time written with 75 reads back
// as 75.
std::optional<int> sec_of(const std::optional<database::UtcTime>& t) {
    if (!t) return std::nullopt;
    return static_cast<int>(t->secs - 1735725600);
}

// Text followed by a run of NULs. An empty text puts the run first, and a hole of 0 leaves it out.
struct Piece {
    std::string text;
    std::uint64_t hole = 0;  // bytes of NUL left as a hole (or written, when dense)
};

// Writes the pieces in order; holes stay unwritten unless `dense`. False
// when the file system keeps no holes.
bool write_pieces(const fs::path& p, const std::vector<Piece>& pieces, bool dense = false) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::uint64_t off = 0;
    bool ok = true;
    // After a failed write nothing more is written, but the loop runs on, so the descriptor is
    // still closed at the end.
    for (const auto& piece : pieces) {
        ok = ok && ::pwrite(fd, piece.text.data(), piece.text.size(), static_cast<off_t>(off)) ==
                       static_cast<ssize_t>(piece.text.size());
        off += piece.text.size();
        if (piece.hole && dense) {
            // The whole run is built in memory, so dense writing is only for runs of moderate
            // size.
            std::string zeros(static_cast<std::size_t>(piece.hole), '\0');
            ok = ok && ::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(zeros.size());
        }
        off += piece.hole;
    }
    // Skipping ahead does not lengthen a file, so a hole at the very end exists only once the
    // length is set here.
    ok = ok && ::ftruncate(fd, static_cast<off_t>(off)) == 0;
    struct stat st;
    ok = ok && ::fstat(fd, &st) == 0;
    ::close(fd);
    // st_blocks counts units of 512 bytes. If these come to no less than the file's length, the
    // file system has stored the holes as data.
    return ok && (dense || static_cast<std::uint64_t>(st.st_blocks) * 512 < off);
}

FactsLimits bound(std::size_t max_line) {
    FactsLimits l;
    l.max_line = max_line;
    return l;
}

// Each line longer than `max` made empty: what a reader with that bound
// must see.
std::string blank_long_lines(const std::string& text, std::size_t max) {
    // The line feed is not counted in a line's length and is always kept, so the lines stay in
    // their places. With a bound of 3, "abcd\nabc\n" becomes "\nabc\n": four bytes are dropped,
    // three are at the bound and stay.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        if (end - pos <= max) out.append(text, pos, end - pos);
        if (nl != std::string::npos) out += '\n';
        pos = end + 1;
    }
    return out;
}

// Leaves out `has_lines` and `long_lines`, because a file and its emptied model may rightly differ
// there. Neither result may be unfinished, as a partial read would say nothing about the other.
void expect_same(const SessionFileFacts& a, const SessionFileFacts& b, const std::string& what) {
    EXPECT_EQ(a.read_error, b.read_error) << what;
    EXPECT_EQ(a.cwd, b.cwd) << what;
    EXPECT_EQ(sec_of(a.start), sec_of(b.start)) << what;
    EXPECT_EQ(sec_of(a.end), sec_of(b.end)) << what;
    EXPECT_FALSE(a.unfinished || b.unfinished) << what;
}

}  // namespace

TEST(SessionFileFacts, LinesOverTheBoundAreSkippedWhereverTheyAre) {
    TempHome home;
    const std::size_t max = 200;
    const std::string big = line(50, "/w/long", 5000);  // would give a wrong start, end and cwd
    // The reader looks for the start and the working directory from the front and for the end from
    // the back. In "between the ends" the first and last lines answer everything, so the long line
    // is never met. In "between the last times" the last line has no time, so the backward scan
    // passes it and the long line before it reaches second 2. When only long lines follow the
    // first, the end falls back to the start.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool final_lf;
        std::optional<std::string> cwd;
        std::optional<int> start, end;
        bool met;  // a scan passes the long line (the reader reads no more than it needs)
    } cases[] = {
        {"at the start", {big, line(1, "/w/a"), line(2)}, true, "/w/a", 1, 2, true},
        {"second, before the start", {R"({"type":"x"})", big, line(1, "/w/a"), line(3)}, true, "/w/a", 1, 3, true},
        {"between the ends", {line(1, "/w/a"), big, line(4)}, true, "/w/a", 1, 4, false},
        {"between the last times", {line(1, "/w/a"), line(2), big, R"({"type":"x"})"}, true, "/w/a", 1, 2, true},
        {"last", {line(1, "/w/a"), line(5), big}, true, "/w/a", 1, 5, true},
        {"last, without a line feed", {line(1, "/w/a"), line(6), big}, false, "/w/a", 1, 6, true},
        {"the only timestamped line after the start", {line(1, "/w/a"), big, big}, true, "/w/a", 1, 1, true},
        {"the whole file", {big}, false, std::nullopt, std::nullopt, std::nullopt, true},
        {"exactly at the bound: kept", {line(7, "/w/b", max), line(8)}, true, "/w/b", 7, 8, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string text;
        // The last line gets its line feed only when the case asks for one, since a long line that
        // ends with the file has nothing to mark its end.
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            text += c.lines[i] + (i + 1 < c.lines.size() || c.final_lf ? "\n" : "");
        fs::path p = home.path() / ("long" + std::to_string(n++) + ".jsonl");
        write_file(p, text);
        auto f = read_session_file_facts("claude-code", p, bound(max));
        EXPECT_FALSE(f.read_error) << c.what;
        EXPECT_TRUE(f.has_lines) << c.what;
        EXPECT_EQ(f.cwd, c.cwd) << c.what;
        EXPECT_EQ(sec_of(f.start), c.start) << c.what;
        EXPECT_EQ(sec_of(f.end), c.end) << c.what;
        EXPECT_FALSE(f.unfinished) << c.what;
        // Only whether a long line was met is compared, since how often depends on how far each
        // scan went.
        EXPECT_EQ(f.long_lines > 0, c.met) << c.what;
    }
}

TEST(SessionFileFacts, TheDefaultBoundIsTheLineBound) {
    TempHome home;
    fs::path p = home.path() / "one-long-line.jsonl";
    // The long line comes first, so it has to be passed to find the start. If it were accepted,
    // the start would be 50 and the directory /w/long. No limits are given below, which puts the
    // default bound to the test.
    write_file(p, line(50, "/w/long", file_io::kMaxLineBytes + 1024) + "\n" + line(1, "/w/a") + "\n" + line(9) + "\n");
    auto f = read_session_file_facts("codex", p);
    EXPECT_EQ(f.cwd, "/w/a");
    EXPECT_EQ(sec_of(f.start), 1);
    EXPECT_EQ(sec_of(f.end), 9);
    EXPECT_EQ(f.long_lines, 1u);
}

// The bounded reader against a plain model: the same text with every line
// over the bound emptied, read without a bound. Lines of all lengths around
// the bound, within one read and across several.
TEST(SessionFileFacts, ABoundedReadSeesTheFileWithItsLongLinesEmptied) {
    TempHome home;
    // A fixed seed gives the same files on each run. The engine's numbers are set by the C++
    // standard, but those of its distributions are not, which is a reason to take a plain
    // remainder.
    std::mt19937 rng(20250101);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const char* providers[] = {"claude-code", "codex", "opencode", "github-copilot"};
    for (int round = 0; round < 150; ++round) {
        // Small bounds with short lines, or bounds past one 64 KiB read.
        const bool wide = round % 3 == 0;
        // Bounds from 40000 to 99999 in wide rounds and from 16 to 215 in the others.
        const std::size_t max = wide ? 40000 + pick(60000) : 16 + pick(200);
        std::string text;
        std::size_t lines = 1 + pick(wide ? 12 : 40);
        for (std::size_t i = 0; i < lines; ++i) {
            // About a third of the lengths fall within two bytes of the bound, where an error of
            // one would show; the rest run from 0 to just under twice the bound.
            std::size_t len = pick(3) == 0 ? max - 2 + pick(5) : pick(2 * max);
            int sec = static_cast<int>(pick(3600));
            // The kinds are a record without a time, text that is no JSON, a line ending in CR,
            // one with a working directory, one with it inside a payload, a record cut in half
            // with a few NULs after it, and a plain timed line. The kinds that ignore `len` keep
            // their own length.
            switch (pick(7)) {
                case 0: text += R"({"type":"x"})"; break;
                case 1: text += std::string(len, 'a'); break;
                case 2: text += line(sec, "", len) + "\r"; break;
                case 3: text += line(sec, "/w/" + std::to_string(i), len); break;
                case 4: text += R"({"payload":{"cwd":"/p/)" + std::to_string(i) + R"("},"timestamp":")" + ts(sec) + "\"}"; break;
                case 5: text += line(sec, "", len).substr(0, len / 2) + std::string(1 + pick(8), '\0'); break;
                default: text += line(sec, "", len); break;
            }
            // The last line gets a line feed in half of the rounds.
            if (i + 1 < lines || pick(2)) text += '\n';
        }
        const char* provider = providers[pick(4)];
        fs::path a = home.path() / "bounded.jsonl", b = home.path() / "model.jsonl";
        write_file(a, text);
        write_file(b, blank_long_lines(text, max));
        auto got = read_session_file_facts(provider, a, bound(max));
        // The long lines are already emptied here, so no bound is needed and the skipping itself
        // plays no part in the model.
        auto want = read_session_file_facts(provider, b, bound(SIZE_MAX));
        expect_same(got, want, std::string(provider) + " round " + std::to_string(round) + " bound " + std::to_string(max));
        // Compared with the text and not with the model: a file that is one long line without a
        // line feed has a line, while its model is an empty file.
        EXPECT_EQ(got.has_lines, !text.empty());
        // Stops at the first round that fails, whose message names the provider, round and bound.
        if (HasFailure()) break;
    }
}

TEST(SessionFileFacts, NulRunsAreDataWithoutALineFeed) {
    TempHome home;
    const std::uint64_t run = 3u << 20;  // longer than one read, shorter than the bound
    const std::uint64_t huge = 6ull << 30;  // a hole no read could get through within the test's budget
    // A NUL run belongs to the line it stands on and spoils that line only. Glued to the record of
    // second 2, it makes that record unreadable and the end falls back to 1. With a line feed
    // between them, the record after the run counts again, as in the case that ends at 3.
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::optional<int> start, end;
    } cases[] = {
        {"a run after the last line (a crash while writing)", {{line(1, "/w") + "\n" + line(2) + "\n", run}}, 1, 2},
        {"a run glued to the last line", {{line(1, "/w") + "\n" + line(2), run}}, 1, 1},
        {"a run on a line of its own between lines", {{line(1, "/w") + "\n", run}, {"\n" + line(3) + "\n"}}, 1, 3},
        {"a run before the last line, on its line", {{line(1, "/w") + "\n", run}, {line(4) + "\n"}}, 1, 1},
        {"a run before the first timestamped line", {{"", run}, {"\n" + line(5, "/w") + "\n" + line(6) + "\n"}}, 5, 6},
        {"a huge run after the last line", {{line(1, "/w") + "\n" + line(7) + "\n", huge}}, 1, 7},
        {"a huge run between the first and the last line", {{line(1, "/w") + "\n", huge}, {line(8) + "\n"}}, 1, 1},
        {"a huge run, then lines", {{line(1, "/w") + "\n", huge}, {"\n" + line(9) + "\n"}}, 1, 9},
    };
    for (const auto& c : cases) {
        fs::path sparse = home.path() / "sparse.jsonl", dense = home.path() / "dense.jsonl";
        if (!write_pieces(sparse, c.pieces)) GTEST_SKIP() << "no sparse files here";
        // Holes are stepped over, never read: a small read budget suffices.
        FactsLimits tight;
        // The 2 MiB budget is less than the shortest run of 3 MiB, so a reader that went through
        // the hole byte by byte would come back unfinished.
        tight.max_read = 2u << 20;
        auto f = read_session_file_facts("claude-code", sparse, tight);
        EXPECT_FALSE(f.unfinished) << c.what;
        EXPECT_EQ(f.cwd, "/w") << c.what;
        EXPECT_EQ(sec_of(f.start), c.start) << c.what;
        EXPECT_EQ(sec_of(f.end), c.end) << c.what;
        // Written NUL bytes are read, and mean the same.
        std::uint64_t total = 0;
        for (const auto& p : c.pieces) total += p.hole;
        // The 6 GiB cases are checked as holes only; written out they would cost too much memory
        // and disk.
        if (total > (64u << 20)) continue;
        ASSERT_TRUE(write_pieces(dense, c.pieces, true));
        auto d = read_session_file_facts("claude-code", dense);
        expect_same(d, f, c.what);
    }
}

TEST(SessionFileFacts, AFileCutOrGrownWhileReadGivesWhatWasThere) {
    TempHome home;
    // Long enough for several reads each way.
    std::string filler;
    while (filler.size() < (512u << 10)) filler += R"({"type":"progress","n":")" + std::string(900, 'p') + "\"}\n";
    const std::string head = line(1, "/w/a") + "\n";
    // Filler without times follows the last timed line, so the backward scan has to make several
    // reads before it finds second 3, and the file can change in between.
    const std::string body = head + filler + line(2) + "\n" + filler + line(3) + "\n" + filler;
    // More than one end can be right, because it depends on what had been read when the file
    // changed. After a cut to the first line, for example, the end is that line's second 1 or is
    // not found at all.
    struct Case {
        const char* what;
        int at_call;  // the reader's n-th stop check changes the file
        std::function<void(const fs::path&)> change;
        std::vector<std::optional<int>> ends;  // acceptable ends
    } cases[] = {
        {"cut to nothing at once", 1, [](const fs::path& p) { fs::resize_file(p, 0); }, {std::nullopt}},
        {"cut during the backward scan", 3,
         [&](const fs::path& p) { fs::resize_file(p, head.size() + filler.size() / 2); }, {std::nullopt, 1}},
        {"cut to the first line", 2, [&](const fs::path& p) { fs::resize_file(p, head.size()); }, {std::nullopt, 1}},
        {"grown by lines", 2, [&](const fs::path& p) {
             // The temporary stream closes at the end of the statement, so the new lines are in
             // the file before the reader goes on.
             std::ofstream(p, std::ios::app) << filler << line(4) << "\n";
         }, {3, 4}},
        {"grown by a NUL run", 2, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + (8u << 20)); }, {3}},
        {"rewritten shorter", 3, [&](const fs::path& p) { write_file(p, line(5) + "\n"); }, {std::nullopt, 1, 5}},
    };
    for (const auto& c : cases) {
        fs::path p = home.path() / "changing.jsonl";
        // Each case changes the file, so the next one needs it written afresh.
        write_file(p, body);
        int calls = 0;
        FactsLimits l;
        // The stop check serves as a way into the middle of a read: it changes the file at the
        // chosen call and returns false, so the read is never stopped by it.
        l.stop = [&] {
            if (++calls == c.at_call) c.change(p);
            return false;
        };
        auto f = read_session_file_facts("claude-code", p, l);
        EXPECT_FALSE(f.read_error) << c.what;
        EXPECT_FALSE(f.unfinished) << c.what;
        // Without this a case could pass although its change was never made.
        EXPECT_GE(calls, c.at_call) << c.what;
        // The start may be missing if the file was cut before it was read, but if there is one it
        // is that of the original first line, even after the rewrite that begins with second 5.
        if (f.start) {
            EXPECT_EQ(sec_of(f.start), 1) << c.what;
        }
        EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), sec_of(f.end)), c.ends.end())
            << c.what << ": end " << (f.end ? std::to_string(*sec_of(f.end)) : "none");
    }
}

TEST(SessionFileFacts, AReadStopsUnfinishedWhenAskedOrOverItsBudget) {
    TempHome home;
    fs::path p = home.path() / "big.jsonl";
    std::string text = line(1, "/w") + "\n";
    text += std::string(4u << 20, 'y') + "\n" + line(2) + "\n";
    // The file holds 3 MiB without a record, then second 1, 4 MiB more without one, and second 2.
    // Each scan has a long way to go, which gives the limits time to act.
    write_file(p, std::string(3u << 20, 'z') + "\n" + text);

    FactsLimits budget;
    // 1 MiB is used up inside the first line, before any record is reached.
    budget.max_read = 1u << 20;
    auto over = read_session_file_facts("claude-code", p, budget);
    EXPECT_TRUE(over.unfinished);
    EXPECT_FALSE(over.end);

    int checks = 0;
    FactsLimits asked;
    // The first five checks let the read go on and the sixth stops it. A count of exactly 6 shows
    // that the reader does not ask again once it has been told to stop.
    asked.stop = [&] { return ++checks > 5; };
    auto stopped = read_session_file_facts("claude-code", p, asked);
    EXPECT_TRUE(stopped.unfinished);
    EXPECT_EQ(checks, 6);

    auto whole = read_session_file_facts("claude-code", p);
    EXPECT_FALSE(whole.unfinished);
    EXPECT_EQ(whole.cwd, "/w");
    EXPECT_EQ(sec_of(whole.start), 1);
    EXPECT_EQ(sec_of(whole.end), 2);

    // No record in what was read is "not known yet" until the read is whole.
    fs::path untimed = home.path() / "untimed.jsonl";
    std::string lines;
    while (lines.size() < (3u << 20)) lines += R"({"type":"summary","summary":")" + std::string(1000, 's') + "\"}\n";
    // 3 MiB of records without a time, three times the budget, so the limited read below sees only
    // a part.
    write_file(untimed, lines);
    auto part = read_session_file_facts("codex", untimed, budget);
    EXPECT_TRUE(part.unfinished);
    EXPECT_FALSE(part.no_session);
    // Read to the end with no timed record, the file is now known to hold no session.
    EXPECT_TRUE(read_session_file_facts("codex", untimed).no_session);
    EXPECT_FALSE(whole.no_session);
}

// The history scan reads a file's ends once for its own lines and for the
// facts recording takes: both must be what a reader of its own finds, on
// files whose first lines are long, hold no time or no working directory,
// whose last line was cut, and so on.
TEST(SessionFileFacts, ReadWithTheScansEdgesTheyAreWhatTheirOwnReaderFinds) {
    namespace scanner = providers::session_scanner;
    TempHome home;
    const std::string untimed = R"({"type":"summary","summary":"s"})";
    const std::string cut = R"({"type":"user","timestamp":"2025-01-01T10:00:09Z","text":"half)";
    auto lines_of = [](std::initializer_list<std::string> ls, bool final_lf = true) {
        std::string t;
        std::size_t i = 0;
        // `i` is raised before it is compared, so it is the number of lines added so far, and the
        // last line gets a line feed only with `final_lf`.
        for (const auto& l : ls) t += l + (++i < ls.size() || final_lf ? "\n" : "");
        return t;
    };
    std::string late_cwd, times_in_head, untimed_head;
    // Index 55 is the 56th line, beyond the largest head of 50 lines, so the search for the
    // directory has to go on past the lines the scan wants for itself.
    for (int i = 0; i < 60; ++i) late_cwd += (i == 55 ? line(i, "/w/late") : line(i)) + "\n";
    for (int i = 0; i < 8; ++i) times_in_head += line(i) + "\n";
    // With the bound of 200 this line is skipped and the last time is 7; with the default bound it
    // counts and the last time is 20. The 40 untimed lines after it push both away from the end.
    times_in_head += line(20, "", 300) + "\n";  // over the small bound, after the last time
    for (int i = 0; i < 40; ++i) times_in_head += untimed + "\n";
    // Thirty lines without a time are more than a head of 2 and fewer than a head of 50, so the
    // first time lies outside the scan's lines in one case and inside them in the other.
    for (int i = 0; i < 30; ++i) untimed_head += untimed + "\n";
    untimed_head += line(3, "/w/u") + "\n" + line(4) + "\n" + untimed + "\n";
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty", ""},
        {"one line without a line feed", line(1, "/w/a")},
        {"long first line", lines_of({line(9, "/w/long", 300), line(1, "/w/a"), line(2)})},
        {"first line over a read", lines_of({line(1, "/w/a", 10000), line(2), line(3, "", 9000)})},
        {"no time in the first lines", untimed_head},
        {"no time at all", lines_of({untimed, R"({"cwd":"/w/c"})", untimed})},
        {"last line cut", lines_of({line(1, "/w/a"), line(2), cut}, false)},
        {"last line cut by a NUL run", lines_of({line(1, "/w/a"), line(2)}) + std::string(600, '\0')},
        {"a NUL run between", lines_of({line(1, "/w/a"), std::string(100, '\0'), line(2)})},
        {"times only in the head", times_in_head},
        {"working directory at line 56", late_cwd},
        {"working directory in the payload",
         lines_of({R"({"timestamp":"2025-01-01T10:00:01Z","payload":{"id":"x","cwd":"/w/p"}})", line(2)})},
        {"blank lines and CRLF", "\n \r\n" + line(1, "/w/a") + "\r\n\r\n" + line(5) + "\r\n  \n\n"},
        {"last lines long", lines_of({line(1, "/w/a"), line(2), line(3, "", 300), line(4, "", 300)})},
        {"not UTF-8 past the scan's own lines", lines_of({untimed, "{\"x\":\"\xFF\"}", line(1, "/w/a"), line(2)})},
        {"not UTF-8 last", lines_of({line(1, "/w/a"), "\xFF"})},
    };
    const char* providers[] = {"claude-code", "codex", "opencode", "gemini-code", "none"};
    int n = 0;
    for (const auto& [what, text] : files) {
        fs::path p = home.path() / ("edges" + std::to_string(n++) + ".jsonl");
        write_file(p, text);
        for (const char* provider : providers)
            for (std::size_t max : {std::size_t{200}, file_io::kMaxLineBytes})
                for (std::size_t head : {0u, 2u, 50u})
                    for (std::size_t chunk : {1u, 7u, 4096u}) {
                        // Names the whole combination in a failure. Chunks of 1 and 7 bytes split
                        // lines, CRLF pairs and NUL runs at nearly any place, and the bound of 200
                        // skips the 300-byte lines that the default one keeps.
                        SCOPED_TRACE(std::string(what) + ", " + provider + ", bound " + std::to_string(max) +
                                     ", head " + std::to_string(head) + ", chunk " + std::to_string(chunk));
                        std::vector<std::string> alone_seen, both_seen;
                        // The lines are copied into strings, so that the two lists can be compared
                        // after both reads are over; the comma then makes the callback return
                        // true.
                        auto alone = scanner::read_edge_lines(
                            p, head, [&](std::string_view l) { return alone_seen.emplace_back(l), true; }, chunk, max);
                        auto both = scanner::read_edges_and_facts(
                            p, provider, head, [&](std::string_view l) { return both_seen.emplace_back(l), true; },
                            chunk, max);
                        ASSERT_EQ(alone.ok(), both.ok());
                        // When both fail they have to fail alike, and there is no result left to
                        // compare.
                        if (!alone) {
                            EXPECT_EQ(alone.error(), both.error());
                            continue;
                        }
                        EXPECT_EQ(both->size, alone->size);
                        EXPECT_EQ(both->first, alone->first);
                        EXPECT_EQ(both->last, alone->last);
                        EXPECT_EQ(both->skipped, alone->skipped);
                        EXPECT_EQ(both_seen, alone_seen);
                        // Facts come only from the combined read; the plain one leaves them unset.
                        EXPECT_FALSE(alone->facts);

                        ASSERT_TRUE(both->facts);
                        EXPECT_EQ(both->facts->size, text.size());
                        // A separate read of the same file with the same bound, as the measure for
                        // the facts gathered along with the edges.
                        auto own = read_session_file_facts(provider, p, bound(max));
                        const auto& got = both->facts->facts;
                        expect_same(got, own, what);
                        EXPECT_EQ(got.has_lines, own.has_lines);
                        EXPECT_EQ(got.no_session, own.no_session);
                        EXPECT_EQ(got.long_lines > 0, own.long_lines > 0);
                    }
    }
}
