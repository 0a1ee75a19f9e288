#pragma once
// Where long texts wait while a JSON text is read or a transcript written
// in pieces, and the strings of a read that were sent there.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/json_util.hpp"
#include "util/file_io.hpp"

namespace korvel::strict_record {

// A piece of a spool: where it starts and how many bytes it has.
struct Span {
    std::uint64_t at = 0, size = 0;
};

// Where pieces of text wait while a long JSON text is read or a transcript
// is written, never held whole: an unnamed file (gone when this is
// destroyed), memory, or nowhere (only their length is counted). A file's
// appends go through a buffer; the first failure sticks and is told by the
// next append and by flush. The strict reader keeps a long literal's content
// here as written between its quotes (still escaped, already checked).
class Spool {
public:
    enum class Mode { Discard, Memory, File };
    explicit Spool(Mode mode) : mode_(mode), id_(next_id()) {}
    // A file spool in `dir`.
    static Result<Spool> open(const std::filesystem::path& dir);
    Spool(Spool&&) noexcept = default;
    Spool& operator=(Spool&&) noexcept = default;

    Mode mode() const { return mode_; }
    std::uint64_t id() const { return id_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t mark() const { return size_; }
    Span since(std::uint64_t at) const { return {at, size_ - at}; }

    void add(std::string_view bytes);
    // A text as a quoted JSON string, escaped in slices (never a copy of its own).
    void add_quoted(std::string_view text);
    Span put_quoted(std::string_view text);
    // A piece that could not be had: flush then fails with `what`.
    void fail(const std::string& what);
    // add, and whether every write so far went through.
    Status append(std::string_view bytes);
    // What is buffered written out; the first failure so far.
    Status flush();
    // The errno of the first failed write, or 0.
    int write_error() const { return error_; }

    // Up to `n` bytes from `at`, buffered ones included; fewer only at the end.
    Result<std::size_t> read_at(std::uint64_t at, char* buf, std::size_t n) const;
    // Memory: the pieces. File: the descriptor, holding all of them once flushed.
    const std::string& memory() const { return buf_; }
    int fd() const { return fd_.get(); }

private:
    static std::uint64_t next_id();
    void spill();
    Mode mode_;
    file_io::Fd fd_;
    std::uint64_t id_ = 0, size_ = 0;
    std::uint64_t on_disk_ = 0;  // a file's bytes written out; the rest are in buf_
    std::string buf_;
    int error_ = 0;
    std::optional<std::string> failure_;
};

// A string read into a spool instead of memory: which spool, where, and
// how many bytes of escaped content.
struct TextRef {
    std::uint64_t spool = 0, offset = 0, length = 0;
};

// The reference a value stands for, if it is one. A JSON text can never
// give a binary value, so one with this shape is always a reference.
std::optional<TextRef> text_ref(const json& value);
json to_json(const TextRef& ref);

// The text of a reference, unescaped, in pieces in order (a piece may end
// inside a UTF-8 sequence); `piece` returns false to stop.
Status read_text(const Spool& spool, const TextRef& ref, const std::function<bool(std::string_view)>& piece);
// At most `max_bytes` of it, cut at a character boundary.
Result<std::string> text_prefix(const Spool& spool, const TextRef& ref, std::size_t max_bytes);
// The text as the JSON library writes a string, quotes included (what
// dumping it would give), in pieces.
Status write_quoted(const Spool& spool, const TextRef& ref, const std::function<void(std::string_view)>& out);

}  // namespace korvel::strict_record
