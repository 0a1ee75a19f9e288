// Lines of a file or text within a bound: a line longer than the bound is
// passed over and counted, and every other line comes out as a plain split
// would give it, whatever the chunk size and wherever the long line stands.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"

namespace korvel {
namespace {

using test::TempHome;
namespace fs = std::filesystem;

struct Split {
    std::vector<std::pair<std::string, bool>> lines;  // text and whether "\n" followed
    std::size_t skipped = 0;
};

// The reference: the whole text split at "\n", long lines left out.
Split split(const std::string& text, std::size_t max) {
    Split s;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        bool ended = nl != std::string::npos;
        std::string line = text.substr(pos, ended ? nl - pos : std::string::npos);
        pos = ended ? nl + 1 : text.size();
        if (line.size() > max)
            ++s.skipped;
        else
            s.lines.emplace_back(line, ended);
    }
    return s;
}

template <class Reader>
Split drain(Reader& r) {
    Split s;
    for (;;) {
        auto l = r.next();
        EXPECT_TRUE(l) << l.error();
        if (!l || !*l) break;
        s.lines.emplace_back(std::string((*l)->text), (*l)->ended);
    }
    s.skipped = r.skipped();
    return s;
}

Split forward(int fd, std::uint64_t size, std::size_t max, std::size_t chunk) {
    lines::LineReader r(fd, 0, size, max, chunk);
    Split s = drain(r);
    EXPECT_EQ(r.offset(), size);
    return s;
}

Split backward(int fd, std::uint64_t size, std::size_t max, std::size_t chunk) {
    lines::ReverseLineReader r(fd, 0, size, max, chunk);
    Split s = drain(r);
    std::reverse(s.lines.begin(), s.lines.end());
    return s;
}

TEST(LineReader, LongLinesArePassedOverWhereverTheyStand) {
    const std::size_t max = 16;
    const std::string lng(40, 'L'), nul(100, '\0'), just(max, 'j');
    const std::vector<std::string> texts = {
        "",
        "\n",
        "a",
        "a\nb\n",
        "a\r\nb\r",
        lng + "\na\nb\n",                     // long line first
        "a\n" + lng + "\nb\n",                // in the middle
        "a\nb\n" + lng,                       // last, without a line feed
        "a\nb\n" + lng + "\n",                // last, with one
        lng,                                  // nothing else
        "a\nb\n" + nul,                       // a NUL run where a crash cut the file
        "a\n" + nul + "\nb\n",                // a NUL run between lines
        "a\n" + std::string(5, '\0') + "\nb",  // a short one is a line like any other
        just + "\n" + just + "x\n" + just,    // at the bound and one past it
        lng + "\n" + lng + "\n\n" + lng,      // long lines in a row
        "\n\n" + lng + "\n\n",
    };
    TempHome home;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string& text = texts[t];
        const fs::path file = home.path() / ("t" + std::to_string(t));
        test::write_file(file, text);
        auto f = file_io::open_regular(file);
        ASSERT_TRUE(f) << f.error();
        const Split want = split(text, max);
        for (std::size_t chunk : {1u, 3u, 7u, 16u, 17u, 64u, 65536u}) {
            SCOPED_TRACE("text " + std::to_string(t) + " chunk " + std::to_string(chunk));
            Split fw = forward(f->fd.get(), f->size, max, chunk);
            EXPECT_EQ(fw.lines, want.lines);
            EXPECT_EQ(fw.skipped, want.skipped);
            Split bw = backward(f->fd.get(), f->size, max, chunk);
            EXPECT_EQ(bw.lines, want.lines);
            EXPECT_EQ(bw.skipped, want.skipped);
        }
        Split mem;
        mem.skipped = lines::for_each_line(
            text, [&](const lines::Line& l) { return mem.lines.emplace_back(std::string(l.text), l.ended), true; },
            max);
        EXPECT_EQ(mem.lines, want.lines) << "text " << t;
        EXPECT_EQ(mem.skipped, want.skipped) << "text " << t;
    }
}

TEST(LineReader, AFileShorterThanExpectedFailsInsteadOfInventingLines) {
    TempHome home;
    const fs::path file = home.path() / "cut.jsonl";
    test::write_file(file, "a\nb\n");
    auto f = file_io::open_regular(file);
    ASSERT_TRUE(f);
    // As if the file was truncated after its size was taken.
    lines::LineReader fw(f->fd.get(), 0, 100, 16, 3);
    auto l = fw.next();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->text, "a");
    for (;;) {
        l = fw.next();
        if (!l || !*l) break;
    }
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "file changed while being read");
    lines::ReverseLineReader bw(f->fd.get(), 0, 100, 16, 3);
    auto b = bw.next();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "file changed while being read");
}

TEST(LineReader, ASparseFileOfGigabytesCostsItsBoundNotItsSize) {
    // A hole of 2.5 GiB (offsets past 2^31) between two lines, as
    // `truncate -s` leaves it: the line after the run is found, and the
    // hole is passed over, not read.
    TempHome home;
    const fs::path file = home.path() / "sparse.jsonl";
    const std::uint64_t hole_end = (5ull << 29) + 12;
    const std::string tail = "\n{\"last\":2}\n";
    test::write_sparse(file, hole_end + tail.size(), {{0, "{\"first\":1}\n"}, {hole_end, tail}});
    auto f = file_io::open_regular(file);
    ASSERT_TRUE(f);
    ASSERT_GT(f->size, 1ull << 31);
    std::vector<std::string> got;
    lines::LineReader fw(f->fd.get(), 0, f->size);
    for (;;) {
        auto l = fw.next();
        ASSERT_TRUE(l) << l.error();
        if (!*l) break;
        got.emplace_back((*l)->text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"first\":1}", "{\"last\":2}"}));
    EXPECT_EQ(fw.skipped(), 1u);

    lines::ReverseLineReader bw(f->fd.get(), 0, f->size);
    auto last = bw.next();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->text, "{\"last\":2}");
    auto before = bw.next();  // the run itself, passed over
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->text, "{\"first\":1}");
    EXPECT_EQ(bw.skipped(), 1u);
}

TEST(LineReader, TheWarningNamesTheFileAndTheBound) {
    EXPECT_EQ(lines::skipped_lines_text("/tmp/a.jsonl", 1), "Skipped 1 line longer than 67108864 bytes in /tmp/a.jsonl");
    EXPECT_EQ(lines::skipped_lines_text("/tmp/a.jsonl", 3, 10), "Skipped 3 lines longer than 10 bytes in /tmp/a.jsonl");
}

}  // namespace
}  // namespace korvel
