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

// Where string literals too long to hold go while a text is read in
// pieces: an unnamed file, gone when this is destroyed. A literal's content
// is kept as written between its quotes (still escaped, already checked).
class Spool {
public:
    static Result<Spool> open(const std::filesystem::path& dir);
    Spool(Spool&&) noexcept = default;
    Spool& operator=(Spool&&) noexcept = default;

    std::uint64_t id() const { return id_; }
    std::uint64_t size() const { return size_; }
    Status append(std::string_view bytes);
    // Up to `n` bytes from `at`; fewer only at the end.
    Result<std::size_t> read_at(std::uint64_t at, char* buf, std::size_t n) const;

private:
    Spool() = default;
    file_io::Fd fd_;
    std::uint64_t id_ = 0, size_ = 0;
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
