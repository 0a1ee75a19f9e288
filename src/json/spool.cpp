/*
 * Stores text as one growing run of bytes, in memory or in an unnamed file behind a buffer, and
 * reads pieces of it back. Reads take what is on disk first and the rest from the buffer, so no
 * flush is needed before them. References to pieces travel inside JSON values as tagged binary,
 * and the functions at the end turn them back into text by unescaping the stored bytes piece by
 * piece. In a file spool the total size equals the bytes written out plus those buffered, and
 * offsets rest on that.
 */
#include "json/spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "json/unescaper.hpp"

namespace korvel::strict_record {

namespace {
constexpr std::uint8_t kRefSubtype = 0x4B;
constexpr std::size_t kRefBytes = 24;
constexpr std::size_t kPiece = 64 * 1024;
// Starts at 1, so a default reference, whose spool is 0, matches no spool; atomic, so that spools
// made on different threads get different ids.
std::atomic<std::uint64_t> next_spool_id{1};
// A file spool's buffer is written out once it holds this much.
constexpr std::size_t kBufferBytes = 256u << 10;
}  // namespace

std::uint64_t Spool::next_id() { return next_spool_id++; }

Result<Spool> Spool::open(const std::filesystem::path& dir) {
    auto fd = file_io::open_unnamed(dir);
    if (!fd) return err(ErrorCode::Other, "Failed to create spool file: " + fd.error());
    Spool s(Mode::File);
    s.fd_ = std::move(fd).value();
    return s;
}

void Spool::add(std::string_view bytes) {
    if (mode_ == Mode::Discard) return;
    buf_ += bytes;
    size_ += bytes.size();
    spill();
}

void Spool::add_quoted(std::string_view text) {
    if (mode_ == Mode::Discard) return;
    add("\"");
    for (std::size_t at = 0; at < text.size(); at += kBufferBytes) {
        // Escaping can lengthen the text, so the size grows by what the buffer gained, taken
        // before spill may empty it.
        const std::size_t before = buf_.size();
        append_escaped(buf_, text.substr(at, kBufferBytes));
        size_ += buf_.size() - before;
        spill();
    }
    add("\"");
}

Span Spool::put_quoted(std::string_view text) {
    auto at = mark();
    add_quoted(text);
    return since(at);
}

void Spool::fail(const std::string& what) {
    if (!failure_) failure_ = what;
}

void Spool::spill() {
    if (mode_ != Mode::File || buf_.size() < kBufferBytes) return;
    // After a failed write nothing more is written, yet the buffer is still emptied and counted,
    // so memory stays bounded and later offsets go on as before. The count then overstates the
    // file, which is why read_at refuses once an error is set.
    if (!error_) error_ = file_io::write_fully(fd_.get(), buf_);
    on_disk_ += buf_.size();
    buf_.clear();
}

Status Spool::append(std::string_view bytes) {
    add(bytes);
    if (error_) return err(ErrorCode::Other, std::string("Failed to write spool file: ") + std::strerror(error_));
    return {};
}

Status Spool::flush() {
    if (mode_ == Mode::File && !buf_.empty()) {
        if (!error_) error_ = file_io::write_fully(fd_.get(), buf_);
        on_disk_ += buf_.size();
        buf_.clear();
    }
    if (failure_) return err(ErrorCode::Other, *failure_);
    if (error_) return errno_error(error_);
    return {};
}

Result<std::size_t> Spool::read_at(std::uint64_t at, char* buf, std::size_t n) const {
    if (error_) return err(ErrorCode::Other, std::string("Failed to write spool file: ") + std::strerror(error_));
    const std::uint64_t disk = mode_ == Mode::File ? on_disk_ : 0;
    std::size_t got = 0;
    // With 262144 bytes on disk and 10 more buffered, reading 10 from 262140 takes 4 here and 6
    // from the buffer. pread leaves the descriptor's offset alone, so reads may come between
    // appends.
    while (got < n && at + got < disk) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, disk - (at + got)));
        ssize_t r = ::pread(fd_.get(), buf + got, want, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return err(ErrorCode::Other, std::string("Failed to read spool file: ") + std::strerror(errno));
        if (r == 0) return got;
        got += static_cast<std::size_t>(r);
    }
    // The rest from the buffer, which holds the bytes from `disk` on.
    if (got < n && at + got >= disk && at + got < size_) {
        const std::size_t from = static_cast<std::size_t>(at + got - disk);
        const std::size_t take = std::min(n - got, buf_.size() - from);
        std::memcpy(buf + got, buf_.data() + from, take);
        got += take;
    }
    return got;
}

json to_json(const TextRef& ref) {
    json::binary_t::container_type bytes(kRefBytes);
    // The numbers are stored in the machine's own byte order and the id is counted per process, so
    // the value means nothing outside the process that made it.
    std::memcpy(bytes.data(), &ref.spool, 8);
    std::memcpy(bytes.data() + 8, &ref.offset, 8);
    std::memcpy(bytes.data() + 16, &ref.length, 8);
    return json::binary(std::move(bytes), kRefSubtype);
}

std::optional<TextRef> text_ref(const json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& b = value.get_binary();
    if (!b.has_subtype() || b.subtype() != kRefSubtype || b.size() != kRefBytes) return std::nullopt;
    TextRef ref;
    std::memcpy(&ref.spool, b.data(), 8);
    std::memcpy(&ref.offset, b.data() + 8, 8);
    std::memcpy(&ref.length, b.data() + 16, 8);
    return ref;
}

Status read_text(const Spool& spool, const TextRef& ref, const std::function<bool(std::string_view)>& piece) {
    // Checking the offset first keeps the subtraction from wrapping, and comparing the length with
    // what remains avoids an overflow in offset plus length.
    if (ref.spool != spool.id() || ref.offset > spool.size() || ref.length > spool.size() - ref.offset)
        return err(ErrorCode::Other, "A text reference to another spool");
    std::vector<char> raw(kPiece);
    std::string text;
    // Lives across reads, so an escape cut by the end of one piece is finished by the next.
    Unescaper u;
    for (std::uint64_t at = 0; at < ref.length;) {
        auto n = spool.read_at(ref.offset + at, raw.data(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), ref.length - at)));
        if (!n) return std::move(n).take_error();
        if (*n == 0) return err(ErrorCode::Other, "Spool file ended early");
        text.clear();
        for (std::size_t i = 0; i < *n; ++i)
            if (u.feed(static_cast<unsigned char>(raw[i]), &text))
                return err(ErrorCode::Other, "Spool file holds an unchecked text");
        at += *n;
        if (!text.empty() && !piece(text)) return {};
    }
    return {};
}

Result<std::string> text_prefix(const Spool& spool, const TextRef& ref, std::size_t max_bytes) {
    std::string out;
    bool cut = false;
    KORVEL_TRY(read_text(spool, ref, [&](std::string_view s) {
        // `out` never grows past the limit, so the subtraction cannot wrap. A text that ends
        // exactly at the limit is not marked as cut.
        if (s.size() > max_bytes - out.size()) {
            out.append(s.substr(0, max_bytes - out.size()));
            cut = true;
            return false;
        }
        out.append(s);
        return true;
    }));
    if (cut) {
        // Back to the start of the last whole character.
        std::size_t end = out.size();
        std::size_t start = end;
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
        // A limit of 5 on `abcd€` leaves `abcd` and the byte E2. That lead calls for 3 bytes and 1
        // is there, so the cut moves back to 4; a whole last character stays.
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(out[start - 1]);
            std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (end - (start - 1) < len) out.resize(start - 1);
        }
    }
    return out;
}

Status write_quoted(const Spool& spool, const TextRef& ref, const std::function<void(std::string_view)>& out) {
    std::string escaped;
    out("\"");
    KORVEL_TRY(read_text(spool, ref, [&](std::string_view s) {
        escaped.clear();
        append_escaped(escaped, s);
        out(escaped);
        return true;
    }));
    out("\"");
    return {};
}

}  // namespace korvel::strict_record
