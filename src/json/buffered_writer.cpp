/*
 * Collects output in memory and writes it to a descriptor in large pieces, or appends it straight
 * to a string. Spans of a spool file are copied by the kernel where possible, otherwise through
 * the buffer. The first error sticks and stops further writes; it surfaces in finish(), which must
 * be called to write out the last buffered bytes.
 */
#include "json/buffered_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/file_io.hpp"

namespace korvel {

namespace {
constexpr std::size_t kBufferBytes = 256u << 10;
}  // namespace

BufferedWriter::BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kBufferBytes); }
BufferedWriter::BufferedWriter(std::string& text) : text_(&text) {}

void BufferedWriter::put(std::string_view s) {
    // Counts bytes accepted, including those still buffered or dropped after an error.
    written_ += s.size();
    if (text_) {
        *text_ += s;
        return;
    }
    if (buf_.size() + s.size() > kBufferBytes) {
        // Earlier bytes must go out first, or a large piece would overtake them.
        drain();
        // A piece bigger than the buffer is not copied into it.
        if (s.size() > kBufferBytes) {
            write_now(s);
            return;
        }
    }
    buf_ += s;
}

void BufferedWriter::put(const strict_record::Spool& spool, strict_record::Span span) {
    if (span.size == 0) return;
    if (spool.mode() == strict_record::Spool::Mode::Memory) {
        put(std::string_view(spool.memory()).substr(span.at, span.size));
        return;
    }
    if (text_ || !copy_in_kernel(spool, span)) copy_through_buffer(spool, span);
}

int BufferedWriter::finish() {
    drain();
    return error_;
}

void BufferedWriter::drain() {
    write_now(buf_);
    buf_.clear();
}

void BufferedWriter::write_now(std::string_view s) {
    if (fd_ < 0 || error_ || s.empty()) return;
    error_ = file_io::write_fully(fd_, s);
}

bool BufferedWriter::copy_in_kernel(const strict_record::Spool& spool, strict_record::Span span) {
    // The kernel copy bypasses the buffer, so pending text has to reach the descriptor before it.
    drain();
    loff_t from = static_cast<loff_t>(span.at);
    std::uint64_t left = span.size;
    while (left > 0 && !error_) {
        ssize_t n = ::copy_file_range(spool.fd(), &from, fd_, nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Falling back is possible only while nothing was copied; later it would write the
            // span's beginning twice.
            if (left == span.size &&
                (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
                return false;
            error_ = n < 0 ? errno : EIO;
            break;
        }
        left -= static_cast<std::uint64_t>(n);
    }
    // The fallback counts its bytes through put() instead.
    written_ += span.size;
    return true;
}

void BufferedWriter::copy_through_buffer(const strict_record::Spool& spool, strict_record::Span span) {
    for (std::uint64_t done = 0; done < span.size && !error_;) {
        auto piece = file_io::read_at(spool.fd(), span.at + done,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, span.size - done)));
        // An empty read means the spool ends before the span does.
        if (!piece || piece->empty()) {
            error_ = EIO;
            break;
        }
        done += piece->size();
        put(*piece);
    }
}

}  // namespace korvel
