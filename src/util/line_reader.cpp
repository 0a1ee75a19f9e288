#include "util/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvel::lines {
namespace {

// Passing over a long line needs no small reads.
constexpr std::size_t kSkipStep = 1u << 20;
// A backward window keeps at most this much of the line it ends in.
constexpr std::size_t kKeepBytes = 64 * 1024;

Error changed() { return err(ErrorCode::Io, "file changed while being read"); }
Error stopped() { return err(ErrorCode::Unavailable, kStoppedText); }

// Reads exactly `count` bytes at `offset` into `dst`; a short file fails.
Status read_exact(int fd, char* dst, std::size_t count, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, dst + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) return changed();
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Where data starts at or after `at`, below `to`: a hole in a sparse file
// reads as NUL bytes and holds no line feed, so it is passed over unread.
// Where the system cannot tell, `at` (everything is data).
std::uint64_t next_data(int fd, std::uint64_t at, std::uint64_t to) {
    const off_t d = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (d < 0) return errno == ENXIO ? to : at;
    return std::min<std::uint64_t>(std::max<std::uint64_t>(static_cast<std::uint64_t>(d), at), to);
}

}  // namespace

LineReader::Buffer::~Buffer() { std::free(data); }

bool LineReader::Buffer::reserve(std::size_t n) {
    if (n <= capacity) return true;
    void* p = std::realloc(data, n);
    if (!p) return false;
    data = static_cast<char*>(p);
    capacity = n;
    return true;
}

LineReader::LineReader(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_line, std::size_t chunk)
    : fd_(fd), to_(std::max(from, to)), read_to_(from), max_(max_line), chunk_(chunk ? chunk : kChunkBytes),
      buf_off_(from) {}

Status LineReader::fill() {
    if (stop_.stop_requested()) return stopped();
    if (skipping_) {
        // Nothing of the line is kept: the buffer holds only what is searched.
        read_to_ = next_data(fd_, read_to_, to_);
        buf_off_ = read_to_;
        buf_.size = 0;
        pos_ = scan_ = 0;
    } else if (pos_ > 0) {
        // Moves at most one partial line per read: linear in the bytes read.
        std::memmove(buf_.data, buf_.data + pos_, buf_.size - pos_);
        buf_.size -= pos_;
        buf_off_ += pos_;
        scan_ -= pos_;
        pos_ = 0;
    }
    const std::size_t step = skipping_ ? std::max(chunk_, kSkipStep) : chunk_;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step, to_ - read_to_));
    const std::size_t old = buf_.size;
    // Doubling, but the last growth goes straight to what one line and one
    // read need, so the bound holds for the memory too.
    if (old + n > buf_.capacity) {
        std::size_t want = std::max(old + n, buf_.capacity * 2);
        if (want >= max_) want = std::max(old + n, max_ + step);
        if (!buf_.reserve(want)) return err(ErrorCode::Limit, "out of memory for a line");
    }
    if (auto s = read_exact(fd_, buf_.data + old, n, read_to_); !s) return s;
    buf_.size = old + n;
    read_to_ += n;
    return {};
}

Result<std::optional<Line>> LineReader::next() {
    for (;;) {
        const void* hit = scan_ < buf_.size ? std::memchr(buf_.data + scan_, '\n', buf_.size - scan_) : nullptr;
        if (hit) {
            const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data);
            const std::size_t start = pos_;
            const bool too_long = skipping_ || nl - start > max_;
            pos_ = scan_ = nl + 1;
            skipping_ = false;
            if (too_long) {
                ++skipped_;
                continue;
            }
            return std::optional<Line>(Line{std::string_view(buf_.data + start, nl - start), true});
        }
        scan_ = buf_.size;
        if (!skipping_ && buf_.size - pos_ > max_) skipping_ = true;
        if (read_to_ >= to_) {
            // The last line, without a line feed.
            const std::size_t start = pos_;
            pos_ = scan_ = buf_.size;
            if (skipping_) {
                skipping_ = false;
                ++skipped_;
            } else if (start < buf_.size) {
                return std::optional<Line>(Line{std::string_view(buf_.data + start, buf_.size - start), false});
            }
            return std::optional<Line>();
        }
        if (auto s = fill(); !s) return std::move(s).take_error();
    }
}

ReverseLineReader::ReverseLineReader(int fd, std::uint64_t from, std::uint64_t to, std::size_t max_line,
                                     std::size_t chunk)
    : fd_(fd), from_(from), to_(std::max(from, to)), max_(max_line), chunk_(chunk ? chunk : kChunkBytes),
      step_(chunk_) {}

Status ReverseLineReader::load(std::uint64_t end) {
    if (stop_.stop_requested()) return stopped();
    const std::uint64_t at = end - from_ > step_ ? end - step_ : from_;
    const auto n = static_cast<std::size_t>(end - at);
    // What the window holds of the line being looked for stays when it is
    // short, so a line across two reads is not read a second time when taken.
    std::size_t keep = 0;
    if (!win_.empty() && end == win_at_ && line_end_ > win_at_ && line_end_ - at <= max_) {
        const std::uint64_t held = std::min<std::uint64_t>(line_end_, win_at_ + win_.size()) - win_at_;
        if (held <= kKeepBytes) keep = static_cast<std::size_t>(held);
    }
    std::string next(n + keep, '\0');
    if (auto s = read_exact(fd_, next.data(), n, at); !s) {
        win_.clear();
        return s;
    }
    std::memcpy(next.data() + n, win_.data(), keep);
    win_ = std::move(next);
    win_at_ = at;
    // Small reads while lines end in them; a long run without a line feed
    // takes fewer, larger reads, never more than a step of a megabyte.
    step_ = std::memchr(win_.data(), '\n', n) ? chunk_ : std::min(std::max(chunk_, kSkipStep), step_ * 2);
    return {};
}

Result<std::optional<std::uint64_t>> ReverseLineReader::previous_newline(std::uint64_t before) {
    // Holes are passed over in steps that double while they last and halve
    // when one would reach data, so a hole of gigabytes costs a few seeks.
    std::uint64_t hole_step = step_;
    for (;;) {
        if (before <= from_) return std::optional<std::uint64_t>();
        if (!win_.empty() && before > win_at_ && before <= win_at_ + win_.size()) {
            const auto len = static_cast<std::size_t>(before - win_at_);
            if (const void* hit = ::memrchr(win_.data(), '\n', len))
                return std::optional<std::uint64_t>(win_at_ + (static_cast<const char*>(hit) - win_.data()));
            before = win_at_;
            continue;
        }
        const std::uint64_t at = before - from_ > hole_step ? before - hole_step : from_;
        if (next_data(fd_, at, before) >= before) {
            before = at;
            if (hole_step < (std::uint64_t{1} << 62)) hole_step *= 2;
            continue;
        }
        if (hole_step > step_) {
            hole_step /= 2;
            continue;
        }
        if (auto s = load(before); !s) return std::move(s).take_error();
    }
}

Result<std::optional<Line>> ReverseLineReader::next() {
    if (!started_) {
        started_ = true;
        if (to_ == from_) {
            done_ = true;
        } else {
            // A final line feed ends the last line; it does not start an empty one.
            if (auto s = load(to_); !s) return std::move(s).take_error();
            ended_ = win_.back() == '\n';
            line_end_ = ended_ ? to_ - 1 : to_;
        }
    }
    while (!done_) {
        auto nl = previous_newline(line_end_);
        if (!nl) return std::move(nl).take_error();
        const std::uint64_t start = *nl ? **nl + 1 : from_;
        const std::uint64_t end = line_end_;
        const bool ended = ended_;
        if (*nl) {
            line_end_ = **nl;
            ended_ = true;
        } else {
            done_ = true;
        }
        if (end - start > max_) {
            ++skipped_;
            continue;
        }
        std::string_view text;
        if (start >= win_at_ && end <= win_at_ + win_.size()) {
            text = std::string_view(win_).substr(static_cast<std::size_t>(start - win_at_),
                                                 static_cast<std::size_t>(end - start));
        } else {
            if (stop_.stop_requested()) return stopped();
            line_.resize(static_cast<std::size_t>(end - start));
            if (auto s = read_exact(fd_, line_.data(), line_.size(), start); !s) return std::move(s).take_error();
            text = line_;
        }
        return std::optional<Line>(Line{text, ended});
    }
    return std::optional<Line>();
}

std::size_t for_each_line(std::string_view text, const std::function<bool(const Line&)>& visit,
                          std::size_t max_line) {
    std::size_t skipped = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const bool ended = nl != std::string_view::npos;
        const std::size_t end = ended ? nl : text.size();
        const std::size_t start = pos;
        pos = ended ? nl + 1 : text.size();
        if (end - start > max_line) {
            ++skipped;
            continue;
        }
        if (!visit(Line{text.substr(start, end - start), ended})) break;
    }
    return skipped;
}

std::string skipped_lines_text(std::string_view file, std::size_t count, std::size_t max_line) {
    return "Skipped " + std::to_string(count) + (count == 1 ? " line" : " lines") + " longer than " +
           std::to_string(max_line) + " bytes in " + std::string(file);
}

}  // namespace korvel::lines
