#pragma once
// JSON reading that refuses duplicate keys, and typed field access with
// error messages that name the offending key.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/utf8.hpp"

namespace korvel {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// How deep arrays and objects may nest in text read from outside. The
// library copies, compares and writes values recursively, so unbounded depth
// is a stack overflow; real requests and session files nest a few dozen
// levels at most.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses exactly one JSON value (surrounding whitespace allowed) into an
// order-keeping value. A key given twice in one object is an error, and so is
// nesting deeper than kMaxJsonDepth, refused before anything deeper is built.
Result<ojson> parse_json_strict(std::string_view text);

// Same, but objects come out with their keys in byte order.
Result<json> parse_json_strict_sorted(std::string_view text);

// Keys in byte order, depth bounded as above, but a repeated key is taken
// (the later value wins), as the library's own parse does.
Result<json> parse_json_lenient(std::string_view text);

// parse_json_lenient for readers that need a few top-level members of
// long lines: of an object only the members named in `keys` are kept (their
// values whole); any other value comes back whole. Success, errors and the
// kept values are exactly those of parse_json_lenient; the rest of the text
// is only checked, not built, which is several times faster on lines that are
// mostly one long string.
Result<json> parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys);

// Text read a piece at a time: `read` fills up to `cap` bytes of `buf` and
// gives how many (0 at the end), or an error.
using ReadSome = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;
// An element of an array streamed by parse_json_strict_streamed: the member
// of the outermost object it belongs to, and the element, once whole.
using StreamedElement = std::function<Status(const std::string& member, ojson&& element)>;
// parse_json_strict over text read piece by piece, for documents too long to
// hold: each element of an array that is the value of a member of the
// outermost object named in `streamed` goes to `take` as soon as it is whole
// and is not kept (the array comes out empty); an error of `take` ends the
// parse with it. `bytes` is set to how much text was read.
Result<ojson> parse_json_strict_streamed(const ReadSome& read, const std::vector<std::string>& streamed,
                                         const StreamedElement& take, std::uint64_t& bytes);

// A parse error of the library without its tag and without the text it
// last read (which may be a secret); the position stays.
std::string describe_parse_error(const std::exception& ex);

// A short description of a value's JSON type, for error messages.
std::string json_type_name(const ojson& v);

// Compact serialisation with UTF-8 kept as is; invalid UTF-8 is replaced.
std::string dump_compact(const ojson& v);
// Indented with two spaces, no trailing newline.
std::string dump_indented(const ojson& v);
// Appends `text` as a quoted JSON string, byte for byte as dump_compact
// writes it, for writers of many small records; false, and nothing
// appended, when it is not UTF-8 (dump_compact's replacement decides then).
bool append_json_string(std::string& out, std::string_view text);
// How append_escaped writes a text.
enum class Escape {
    Json,  // the inside of a JSON string: control characters, quotes and backslashes
    Text,  // a log line for a file or a terminal: control characters, DEL and the C1 controls
};
// Appends `text` with every control character written as its JSON escape
// (\n, \t, \u001b, ...), so that a name from a file can neither break a
// line nor drive the terminal that shows the log.
void append_escaped(std::string& out, std::string_view text, Escape mode);

// An optional value as JSON: the value, or null.
template <class J = ojson, class T>
J or_null(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}

// Typed reads of one member of an object. Missing and null both read as
// absent for the optional forms.
Result<std::optional<std::string>> read_optional_string(const ojson& obj, const std::string& key);
Result<std::string> read_required_string(const ojson& obj, const std::string& key);
Result<bool> read_required_bool(const ojson& obj, const std::string& key);
Result<std::vector<std::string>> read_required_string_list(const ojson& obj, const std::string& key);

// Reads a non-negative whole number written without fraction or exponent.
Result<std::uint64_t> read_unsigned(const ojson& v);

Status require_object(const ojson& v);

}  // namespace korvel
