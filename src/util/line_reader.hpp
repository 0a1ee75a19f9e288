#pragma once
// Lines of a file or a text, each at most a bound long. A file with no line
// feed for gigabytes (one huge line, a run of NUL bytes a crash left at the
// end of a file being written, a sparse file) must cost a reader its bound,
// not the file's size: a longer line is passed over without being held,
// counted, and the lines after it are read as usual.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/file_io.hpp"

namespace korvel::lines {

// The longest line any reader takes (the request line's bound too). A JSON
// line is parsed into a value several times its size; a record this long
// was not written by an agent.
using file_io::kMaxLineBytes;
inline constexpr std::size_t kChunkBytes = 64 * 1024;

struct Line {
    std::string_view text;  // without its "\n"; a "\r" before it is kept
    bool ended = false;     // a "\n" followed it (false only for a last line)
};

// The lines of bytes [from, to) of an open file, first to last. `from`
// should be a line start. A read that finds the file shorter than `to`
// fails ("file changed while being read"). Memory: one chunk plus the line
// being read. Reads with pread; the holes of a sparse file are passed over
// by seeking, which may move the descriptor's offset.
class LineReader {
public:
    LineReader(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_line = kMaxLineBytes,
               std::size_t chunk = kChunkBytes);
    // Asked before every read: once `stop` is requested, next() fails
    // (stopped_text()). A line of gigabytes is many reads, so a stop ends it.
    void stop_on(std::stop_token stop) { stop_ = std::move(stop); }
    // The next line, valid until the next call; nullopt after the last.
    Result<std::optional<Line>> next();
    // File offset where the next line starts (`to` at the end).
    std::uint64_t offset() const { return buf_off_ + pos_; }
    // Lines passed over for being longer than the bound.
    std::size_t skipped() const { return skipped_; }

private:
    Status fill();

    int fd_;
    std::uint64_t to_, read_to_;
    std::size_t max_, chunk_;
    // Grown with realloc: a large buffer moves by remapping its pages, so
    // growing never holds an old and a new copy of a long line at once.
    struct Buffer {
        char* data = nullptr;
        std::size_t size = 0, capacity = 0;
        Buffer() = default;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer();
        bool reserve(std::size_t n);
    } buf_;
    std::uint64_t buf_off_;  // file offset of buf_[0]
    std::size_t pos_ = 0;    // start of the unread part of buf_
    std::size_t scan_ = 0;   // where the search for "\n" goes on
    bool skipping_ = false;  // in a line already known to be too long
    std::size_t skipped_ = 0;
    std::stop_token stop_;
};

// The same lines as LineReader gives for [from, to), last to first. Each
// byte is searched once; a line is read again only when it is taken and
// did not fit the reads that found it (a long one).
class ReverseLineReader {
public:
    ReverseLineReader(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_line = kMaxLineBytes,
                      std::size_t chunk = kChunkBytes);
    void stop_on(std::stop_token stop) { stop_ = std::move(stop); }
    Result<std::optional<Line>> next();
    std::size_t skipped() const { return skipped_; }

private:
    Result<std::optional<std::uint64_t>> previous_newline(std::uint64_t before);
    Status load(std::uint64_t end);

    int fd_;
    std::uint64_t from_, to_;
    std::size_t max_, chunk_, step_;
    std::string win_;             // bytes [win_at_, win_at_ + win_.size())
    std::uint64_t win_at_ = 0;
    std::string line_;            // a taken line that lies outside the window
    std::uint64_t line_end_ = 0;  // end of the next line to give
    bool started_ = false, done_ = false, ended_ = false;
    std::size_t skipped_ = 0;
    std::stop_token stop_;
};

// The failure of a read ended by its stop token.
inline constexpr const char* kStoppedText = "stopped: the program is closing";

// Splits a text held in memory at each "\n" as LineReader splits a file,
// calling `visit` for each line of at most `max_line` bytes until it
// returns false. Returns how many longer lines were passed over.
std::size_t for_each_line(std::string_view text, const std::function<bool(const Line&)>& visit,
                          std::size_t max_line = kMaxLineBytes);

// The one warning a reader gives for a file: "Skipped 2 lines longer than
// 67108864 bytes in /path".
std::string skipped_lines_text(std::string_view file, std::size_t count, std::size_t max_line = kMaxLineBytes);

}  // namespace korvel::lines
