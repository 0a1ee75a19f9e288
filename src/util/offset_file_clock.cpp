/*
 * Gives the system time shifted by an offset read from a file. now() asks offset() on each call,
 * which stats the file and parses it again only when that result differs from the cached one; the
 * mutex covers the comparison and the cache.
 */
#include "util/offset_file_clock.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <string>

#include "util/file_io.hpp"

namespace korvel {
namespace {

constexpr long long kMaxOffset = 10LL * 366 * 24 * 3600;

std::chrono::seconds parse_offset(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    // from_chars takes a minus sign but no plus, so a plus is stepped over: " +90\n" gives 90.
    if (b < e && text[b] == '+') ++b;
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data() + b, text.data() + e, v);
    if (ec != std::errc() || end != text.data() + e || b == e || v > kMaxOffset || v < -kMaxOffset)
        return std::chrono::seconds(0);
    return std::chrono::seconds(v);
}

}  // namespace

OffsetFileClock::OffsetFileClock(std::filesystem::path file) : file_(std::move(file)) {}

std::chrono::seconds OffsetFileClock::offset() const {
    struct stat st {};
    const bool there = ::stat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Size -1 stands for an absent file and matches no real one, so appearing and vanishing both
    // count as changes.
    const auto seen = there ? std::make_tuple(static_cast<unsigned long>(st.st_ino), static_cast<long long>(st.st_size),
                                              static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                                              static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec)
                            : std::make_tuple(0ul, -1LL, 0LL, 0LL);
    std::lock_guard lk(mu_);
    if (read_ && seen == seen_) return offset_;
    offset_ = std::chrono::seconds(0);
    // A failed read leaves zero, which is also kept until the file changes.
    if (there)
        if (auto text = file_io::read_file(file_, 64); text) offset_ = parse_offset(*text);
    seen_ = seen;
    read_ = true;
    return offset_;
}

Clock::SysTime OffsetFileClock::now() const {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
}

}  // namespace korvel
