#pragma once
// Reading an assistant's JSON record files by a fixed description of their
// keys, in one streaming pass: listed keys only (others skipped unread, or
// kept where the record says so), a listed key given twice refused, every
// value type-checked (unsigned 32-bit counts range-checked), nesting bounded,
// and every error placed by line and column. Nothing of a refused text is
// returned.
//
//   static const Shape kThought = record({{"subject", text(), true}, ...});
//   auto v = strict_record::read(file_text, kSession);
//   // v: a json object holding only the listed keys that were present.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "json/spool.hpp"

namespace korvel::strict_record {

// Gives the next bytes of a text into `buf` (at most `cap`); 0 at its end.
// An error ends the read with that error (a stop, a failed read).
using Source = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

enum class Kind {
    Text,     // a string
    Integer,  // a whole number that fits signed 64 bits, no fraction or exponent
    U32,      // a whole number 0 to 4294967295, no fraction or exponent
    Number,   // any number, kept as a double
    Flag,     // true or false
    Value,    // any JSON value, kept as parsed (a repeated key keeps its last value)
    Raw,      // any JSON value, kept as the compact text dumping it would give (object keys
              // in byte order at every level, a repeated key's last value); an object or
              // array costs its text, not a parsed tree
    Record,   // an object read by `fields`
    List,     // an array of `element`
    Map,      // an object of any keys, each an `element`; a repeated key refused
};

struct Shape;

struct Field {
    const char* key;
    const Shape* shape;
    bool required;  // a missing key or a null value refuses; optional: both read as absent
};

struct Shape {
    Kind kind = Kind::Value;
    std::vector<Field> fields;      // Record
    bool keep_unlisted = false;     // Record: other keys kept as values (last one wins)
    const Shape* element = nullptr;  // List, Map
    bool streamed = false;           // List: elements go to Options::on_element, not kept
};

// Shapes of the scalar kinds and of any value.
const Shape& text();
const Shape& integer();
const Shape& u32();
const Shape& number();
const Shape& flag();
const Shape& any_value();
const Shape& raw_value();
Shape record(std::vector<Field> fields, bool keep_unlisted = false);
Shape list_of(const Shape& element);
Shape map_of(const Shape& element);
// A list whose elements are each handed over once read, so that a long
// list is never held whole; it comes out as an empty array.
Shape streamed_list_of(const Shape& element);


struct Options {
    // A record, list or kept container this many levels down is refused; the
    // outermost value is level 1. Skipped values do not count.
    std::size_t refuse_depth = 128;
    // Each element of a streamed list, in order, as the shape keeps it, with
    // what holds the list as read so far (a record's keys met before it). A
    // failure refuses the text with that error as it stands.
    std::function<Status(json& element, const json& outer)> on_element;
    // Values (scalars and containers) kept for one streamed element; one
    // more refuses the text, so that one element never fills memory.
    std::size_t element_values = 1u << 20;
    // A key longer than this refuses the text.
    std::size_t key_bytes = 1u << 20;
    // Read in pieces with a spool: a string literal whose content is longer
    // than `divert_over` bytes, for a Text slot or in a skipped value, is
    // never held; its content goes to the spool, checked as the library
    // would check it, and the Text slot gets a binary value (see text_ref)
    // in place of the string. Strings of other kinds (Value, Raw) and keys
    // are read as ever. The spool must outlive the references.
    Spool* spool = nullptr;
    std::size_t divert_over = 1u << 20;
};


// Exactly one value of `shape`, with only white space around it. The result
// keeps what the shape keeps: a record becomes an object of its present
// listed keys (and, with keep_unlisted, its other keys); Integer and U32
// come out as integers, Number as a double, Raw as a string of JSON text.
Result<json> read(std::string_view text, const Shape& shape, const Options& options = {});
// The same for a text read piece by piece, never held whole (and, with a
// spool, none of its long Text strings either).
Result<json> read(const Source& source, const Shape& shape, const Options& options = {});

}  // namespace korvel::strict_record
