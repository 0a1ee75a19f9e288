/*
 * Parses JSON text against a Shape and builds a json value from the parts the shape keeps, or
 * returns an error. read runs the library's SAX parser over CountingIt, which keeps Reader
 * informed of the position, and the parser's events drive Reader. Containers being kept have a
 * Frame on a stack: key picks the shape of the next member, slot reports it, and attach stores the
 * finished value in the top frame or as the result. Skipped and raw containers only move a depth
 * counter. A handler that returns false stops the parse.
 */
#include "util/strict_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>

namespace korvel::strict_record {

namespace {

Shape scalar(Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

// Hands the text to the library one character at a time and tells the
// reader how far the library has read, for the position of its own errors.
class CountingIt {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIt() = default;
    // at is where the position is published, or nullptr for an iterator that only marks the end.
    CountingIt(const char* p, const char** at) : p_(p), at_(at) {}
    reference operator*() const { return *p_; }
    CountingIt& operator++() {
        ++p_;
        // Publishes the address just past the character consumed, so the reader's at_ minus the
        // start of the text is the number of characters read.
        if (at_) *at_ = p_;
        return *this;
    }
    CountingIt operator++(int) {
        CountingIt c = *this;
        ++*this;
        return c;
    }
    // Compares the place in the text alone, since the end iterator carries no at_.
    bool operator==(const CountingIt& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    const char** at_ = nullptr;
};

// What the library reported, before any check against a shape. NegInt means written with a minus
// sign, so -0 arrives as NegInt with the value 0.
enum class Token { Null, Bool, NegInt, UInt, Float, String, Object, Array };

const char* found_name(Token t) {
    switch (t) {
        case Token::Null: return "null";
        case Token::Bool: return "a boolean";
        case Token::NegInt: return "a negative integer";
        case Token::UInt: return "an integer";
        case Token::Float: return "a number with a fraction or exponent";
        case Token::String: return "a string";
        case Token::Object: return "an object";
        case Token::Array: return "an array";
    }
    return "a value";
}

const char* expected_name(Kind k) {
    switch (k) {
        case Kind::Text: return "a string";
        case Kind::Integer: return "a signed 64-bit integer";
        case Kind::U32: return "an integer from 0 to 4294967295";
        case Kind::Number: return "a number";
        case Kind::Flag: return "a boolean";
        case Kind::Value:
        case Kind::Raw: return "a JSON value";
        case Kind::Record:
        case Kind::Map: return "an object";
        case Kind::List: return "an array";
    }
    return "a value";
}

// One open container that is being kept.
struct Frame {
    const Shape* shape;  // a Record, List or Map; any_value() for a kept object or array
    bool is_array;
    std::string name;     // for messages: "`messages`"
    // Filled by attach as members or elements finish; close moves it into the parent frame.
    json value;
    std::vector<bool> seen;      // Record: listed keys met
    std::set<std::string> keys;  // Map: keys met
    // The member whose value comes next (objects).
    const Shape* member = nullptr;  // nullptr: skipped
    // Set for a listed field that is not required; a null is then treated as if the member were
    // absent.
    bool member_optional = false;
    // Must stay unchanged until the member's value is complete, because attach stores under it.
    // key therefore leaves it alone inside skipped and raw values.
    std::string member_key;
};

// Where the next value goes and what it must be.
struct Slot {
    const Shape* shape;  // nullptr: skipped unread
    bool optional;
    std::string name;
};

// The SAX handler. It is in one of three modes: keeping (both depth counters zero), skipping
// (skip_depth_ above zero) or inside a raw container (raw_depth_ above zero). The two counters are
// never above zero together, since open starts either one only when both are zero.
class Reader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Reader(std::string_view text, const Shape& root, const Options& options)
        : text_(text), root_(root), options_(options), at_(text.data()) {}

    // Points into this object, so the reader must stay where it is while an iterator still writes
    // through the pointer.
    const char** position() { return &at_; }
    json& result() { return result_; }
    const std::string& error() const { return error_; }

    bool null() { return scalar(Token::Null, json(nullptr)); }
    bool boolean(bool v) { return scalar(Token::Bool, json(v)); }
    bool number_integer(number_integer_t v) { return number(Token::NegInt, json(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(Token::UInt, json(v)); }
    bool number_float(number_float_t v, const string_t&) { return number(Token::Float, json(v)); }
    bool string(string_t& v) { return scalar(Token::String, json(std::move(v))); }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) { return open(Token::Object); }
    bool start_array(std::size_t) { return open(Token::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        // Keys inside skipped or raw containers belong to no frame; the top frame is the one
        // around that container.
        if (skip_depth_ || raw_depth_) return true;
        Frame& f = stack_.back();
        f.member_optional = false;
        f.member_key = k;
        if (f.shape->kind == Kind::Record) {
            const auto& fields = f.shape->fields;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (k != fields[i].key) continue;
                // A listed field counts as met even if its value was null, so a null followed by a
                // second value is still a duplicate.
                if (f.seen[i]) return fail("duplicate field `" + k + "`");
                f.seen[i] = true;
                f.member = fields[i].shape;
                f.member_optional = !fields[i].required;
                return true;
            }
            // Unlisted members are not tracked in seen: when kept, a repeated one overwrites the
            // earlier value; otherwise it is skipped.
            f.member = f.shape->keep_unlisted ? &any_value() : nullptr;
            return true;
        }
        if (f.shape->kind == Kind::Map) {
            // The set is needed because the value under construction would silently overwrite an
            // earlier entry with the same key.
            if (!f.keys.insert(k).second) return fail("duplicate key `" + k + "`");
            f.member = f.shape->element;
            return true;
        }
        f.member = &any_value();  // inside a kept value: the last one wins
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) {
            // For a syntax error the description is stored as it comes; fail, which would append a
            // line and column, is bypassed.
            error_ = describe_parse_error(ex);
            return false;
        }
        // A number too large for a double: the library names no position,
        // so it is the one after the number, as for the reader's own errors.
        number_ = true;
        return fail(describe_parse_error(ex));
    }

private:
    // Tells what the next value must be: the root shape before any frame is open, the element
    // shape in an array, or the member chosen by the last key call. Arrays inside a kept value
    // have no element shape of their own, so their elements accept anything.
    Slot slot() const {
        if (stack_.empty()) return {&root_, false, "the document"};
        const Frame& f = stack_.back();
        if (f.is_array) {
            const Shape* e = f.shape->kind == Kind::List ? f.shape->element : &any_value();
            return {e, false, "an element of " + f.name};
        }
        return {f.member, f.member_optional, "`" + f.member_key + "`"};
    }

    // The library has read one character past a number to see where it ends.
    bool number(Token t, json v) {
        number_ = true;
        bool ok = scalar(t, std::move(v));
        // Cleared again so that a later error at a string or bracket does not step back a
        // character.
        number_ = false;
        return ok;
    }

    // Checks one scalar against its slot and attaches it, converted to the form the shape
    // promises. A null is decided first, because its outcome depends on whether the slot is
    // optional and not only on the kind.
    bool scalar(Token t, json v) {
        // Inside a raw value its text is taken at its end.
        if (skip_depth_ || raw_depth_) return true;
        Slot s = slot();
        if (!s.shape) return true;
        if (t == Token::Null) {
            if (s.optional) return true;  // absent
            if (s.shape->kind == Kind::Value) return attach(std::move(v));
            // Raw values are stored as JSON strings holding JSON text, so a null becomes the
            // four-character text "null" and not a json null.
            if (s.shape->kind == Kind::Raw) return attach(json("null"));
            return type_error(s, t);
        }
        switch (s.shape->kind) {
            case Kind::Value: return attach(std::move(v));
            // A raw scalar is written out again from its parsed value, so number forms and escapes
            // may differ from the source, while raw containers copy the source text. The replace
            // handler keeps dump from throwing on invalid UTF-8.
            case Kind::Raw: return attach(json(v.dump(-1, ' ', false, json::error_handler_t::replace)));
            case Kind::Text:
                if (t != Token::String) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Flag:
                if (t != Token::Bool) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Number:
                if (t != Token::NegInt && t != Token::UInt && t != Token::Float) return type_error(s, t);
                // Integers become doubles too, so a caller finds one type whatever the spelling;
                // beyond 2^53 they may be rounded.
                return attach(json(v.get<double>()));
            case Kind::Integer:
                if (t == Token::NegInt) return attach(std::move(v));
                if (t != Token::UInt) return type_error(s, t);
                // The library gives non-negative integers as unsigned. 9223372036854775807 still
                // fits and is stored as signed; 9223372036854775808 is a range error.
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return range_error(s, v);
                return attach(json(v.get<std::int64_t>()));
            case Kind::U32:
                if (t == Token::NegInt && v.get<std::int64_t>() == 0) return attach(json(std::uint64_t{0}));  // -0
                if (t == Token::NegInt) return range_error(s, v);
                if (t != Token::UInt) return type_error(s, t);
                if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return range_error(s, v);
                return attach(std::move(v));
            case Kind::Record:
            case Kind::List:
            case Kind::Map: return type_error(s, t);
        }
        return type_error(s, t);
    }

    bool open(Token t) {
        // Nested containers are only counted, so that close can tell which bracket ends the
        // skipped value. The depth limit does not apply here.
        if (skip_depth_) {
            ++skip_depth_;
            return true;
        }
        if (raw_depth_) {
            // Frames, raw levels and the container now opening count together. With refuse_depth
            // 3, one frame and one raw level, a further bracket makes 3 and is refused.
            if (stack_.size() + raw_depth_ + 1 >= options_.refuse_depth) return too_deep();
            ++raw_depth_;
            return true;
        }
        Slot s = slot();
        if (!s.shape) {
            skip_depth_ = 1;
            return true;
        }
        Kind k = s.shape->kind;
        if (k == Kind::Raw) {
            if (stack_.size() + 1 >= options_.refuse_depth) return too_deep();
            // The library has read the bracket and nothing after it.
            const char bracket = t == Token::Object ? '{' : '[';
            // Finds the opening bracket by walking back from the read position. In {"a": [1]}
            // seven characters have been read when the array opens, text_[6] is the bracket, and
            // raw_start_ becomes 6.
            std::size_t at = static_cast<std::size_t>(at_ - text_.data());
            while (at > 0 && text_[at - 1] != bracket) --at;
            raw_start_ = at > 0 ? at - 1 : 0;
            raw_depth_ = 1;
            return true;
        }
        bool ok = t == Token::Object ? (k == Kind::Record || k == Kind::Map || k == Kind::Value)
                                     : (k == Kind::List || k == Kind::Value);
        if (!ok) return type_error(s, t);
        if (stack_.size() + 1 >= options_.refuse_depth) return too_deep();
        Frame f;
        f.shape = s.shape;
        f.is_array = t == Token::Array;
        f.name = std::move(s.name);
        f.value = f.is_array ? json::array() : json::object();
        // One flag for each listed field, in the order of fields; key and close both rely on the
        // matching indexes.
        if (k == Kind::Record) f.seen.assign(s.shape->fields.size(), false);
        stack_.push_back(std::move(f));
        return true;
    }

    // Ends the innermost container in the same order of modes as open: skipped, then raw, then
    // kept.
    bool close() {
        if (skip_depth_) {
            --skip_depth_;
            return true;
        }
        if (raw_depth_) {
            if (--raw_depth_) return true;
            // The closing bracket has just been read, so end lies one past it and the substring
            // includes both brackets.
            const std::size_t end = static_cast<std::size_t>(at_ - text_.data());
            return attach(json(compact(text_.substr(raw_start_, end - raw_start_))));
        }
        // The frame must leave the stack before attach runs, so that the finished value goes to
        // its parent and not into itself.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.shape->kind == Kind::Record)
            for (std::size_t i = 0; i < f.seen.size(); ++i)
                if (!f.seen[i] && f.shape->fields[i].required)
                    return fail(std::string("missing field `") + f.shape->fields[i].key + "`");
        return attach(std::move(f.value));
    }

    // Takes a finished value: the whole result if no frame is open, else the next element or the
    // member named by the last key.
    bool attach(json v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.is_array)
            f.value.push_back(std::move(v));
        else
            f.value[f.member_key] = std::move(v);
        return true;
    }

    bool too_deep() { return fail("nesting " + std::to_string(options_.refuse_depth) + " levels deep"); }

    // A value's text without the white space between its tokens.
    static std::string compact(std::string_view v) {
        std::string out;
        out.reserve(v.size());
        bool in_string = false, escaped = false;
        for (char c : v) {
            if (in_string) {
                out += c;
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
            } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                out += c;
                in_string = c == '"';
            }
        }
        return out;
    }

    bool type_error(const Slot& s, Token t) {
        return fail("invalid type for " + s.name + ": " + found_name(t) + ", expected " + expected_name(s.shape->kind));
    }
    bool range_error(const Slot& s, const json& v) {
        return fail("number out of range for " + s.name + ": " + v.dump() + ", expected " +
                    expected_name(s.shape->kind));
    }

    // Stores the message with line and column and returns false, so a handler can return its
    // result directly to stop the parser. Columns count bytes, starting at 1.
    bool fail(const std::string& what) {
        // The last character the library read.
        std::size_t end = static_cast<std::size_t>(at_ - text_.data());
        // Steps back over the character that ended a number. If 5 has the wrong type in {"a":5,
        // then 7 characters are read, the last is the comma, and column 6 points at the 5. At the
        // end of the text there is no such character and the digit stays.
        if (number_ && end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos)
            --end;
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
        return false;
    }

    std::string_view text_;
    const Shape& root_;
    Options options_;
    const char* at_;
    std::vector<Frame> stack_;
    // Containers open inside a skipped value, including the skipped container itself.
    std::size_t skip_depth_ = 0;
    std::size_t raw_depth_ = 0;  // levels open inside a raw value
    std::size_t raw_start_ = 0;  // where that value's text starts
    bool number_ = false;
    json result_;
    std::string error_;
};

}  // namespace

namespace {
// One shared shape per scalar kind, in the order of Kind.
const Shape& scalar_shape(Kind k) {
    static const Shape shapes[] = {scalar(Kind::Text), scalar(Kind::Integer), scalar(Kind::U32),
                                   scalar(Kind::Number), scalar(Kind::Flag), scalar(Kind::Value),
                                   scalar(Kind::Raw)};
    return shapes[static_cast<int>(k)];
}
}  // namespace

const Shape& text() { return scalar_shape(Kind::Text); }
const Shape& integer() { return scalar_shape(Kind::Integer); }
const Shape& u32() { return scalar_shape(Kind::U32); }
const Shape& number() { return scalar_shape(Kind::Number); }
const Shape& flag() { return scalar_shape(Kind::Flag); }
const Shape& any_value() { return scalar_shape(Kind::Value); }
const Shape& raw_value() { return scalar_shape(Kind::Raw); }

// Each field holds a pointer to its shape, which must live as long as the record is used.
Shape record(std::vector<Field> fields, bool keep_unlisted) {
    Shape s;
    s.kind = Kind::Record;
    s.fields = std::move(fields);
    s.keep_unlisted = keep_unlisted;
    return s;
}

// Keeps the address of element and not a copy: the element shape must outlive the list, so a
// temporary must not be passed. map_of has the same rule.
Shape list_of(const Shape& element) {
    Shape s;
    s.kind = Kind::List;
    s.element = &element;
    return s;
}

Shape map_of(const Shape& element) {
    Shape s;
    s.kind = Kind::Map;
    s.element = &element;
    return s;
}

Result<json> read(std::string_view text, const Shape& shape, const Options& options) {
    Reader reader(text, shape, options);
    CountingIt first(text.data(), reader.position()), last(text.data() + text.size(), nullptr);
    // The final true makes the parser refuse anything but white space after the value.
    bool ok = json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok) return err(ErrorCode::InvalidInput, reader.error().empty() ? "invalid JSON" : reader.error());
    return std::move(reader.result());
}

}  // namespace korvel::strict_record
