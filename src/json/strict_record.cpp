/*
 * Reads one JSON document against a tree of shapes, building the values they ask for and refusing
 * those that do not fit, with the place in the text added to the message. The library's SAX parser
 * pulls characters from a Feed and calls the Reader, which keeps a frame for each open container
 * it is building and attaches finished values to the parent frame. Reader and Feed work in step:
 * between tokens the Reader says what the next string literal is for, and the Feed tells it of
 * strings set aside and of the current position. Elements of streamed lists go to a handler
 * instead of into the result.
 */
#include "json/strict_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "json/feed.hpp"
#include "json/sorted_text.hpp"
#include "json/unescaper.hpp"

namespace korvel::strict_record {

namespace {

Shape scalar(Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

// Integers are split by sign because the library reports them through different callbacks: a minus
// sign gives NegInt, even for -0.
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
    bool streamed = false;  // elements handed on, not kept
    std::string name;     // for messages: "`messages`"
    json value;
    std::vector<bool> seen;      // Record: listed keys met
    std::set<std::string> keys;  // Map: keys met
    // The member whose value comes next (objects).
    const Shape* member = nullptr;  // nullptr: skipped
    bool member_optional = false;
    std::string member_key;
};

// Where the next value goes and what it must be.
struct Slot {
    const Shape* shape;  // nullptr: skipped unread
    bool optional;
    std::string name;
};

// The library's SAX handler. A callback that returns false ends the parse; the reason is then in
// `error_` or, for the element handler, in `handler_error_`.
class Reader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Reader(Feed& feed, const Shape& root, const Options& options)
        : feed_(feed), root_(root), options_(options) {
        // The root itself may be a string, so the feed has to be told its purpose before the first
        // character is read.
        next();
    }

    json& result() { return result_; }
    const std::string& error() const { return error_; }
    // An error of the element handler, passed on as it stands.
    std::optional<Error>& handler_error() { return handler_error_; }

    bool null() { return done(scalar(Token::Null, json(nullptr))); }
    bool boolean(bool v) { return done(scalar(Token::Bool, json(v))); }
    bool number_integer(number_integer_t v) { return done(number(Token::NegInt, json(v))); }
    bool number_unsigned(number_unsigned_t v) { return done(number(Token::UInt, json(v))); }
    bool number_float(number_float_t v, const string_t&) { return done(number(Token::Float, json(v))); }
    bool string(string_t& v) {
        // The feed sent this literal's content to the spool, so the library's string is not used
        // and a reference takes its place. The reset keeps the next string from picking up the
        // same reference.
        if (feed_.diverted) {
            TextRef ref = *feed_.diverted;
            feed_.diverted.reset();
            return done(scalar(Token::String, to_json(ref)));
        }
        return done(scalar(Token::String, json(std::move(v))));
    }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) {
        bool ok = open(Token::Object);
        expect_key_ = true;
        next();
        return ok;
    }
    bool start_array(std::size_t) {
        bool ok = open(Token::Array);
        next();
        return ok;
    }
    bool end_object() { return done(close()); }
    bool end_array() { return done(close()); }

    bool key(string_t& k) {
        feed_.diverted.reset();  // a skipped value's key; kept keys are never sent away
        expect_key_ = false;
        bool ok = member(k);
        next();
        return ok;
    }

    bool member(string_t& k) {
        if (skip_depth_ || raw_depth_) return true;
        if (k.size() > options_.key_bytes)
            return fail("a key longer than " + std::to_string(options_.key_bytes) + " bytes");
        Frame& f = stack_.back();
        f.member_optional = false;
        f.member_key = k;
        if (f.shape->kind == Kind::Record) {
            const auto& fields = f.shape->fields;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (k != fields[i].key) continue;
                // In a record a repeat is refused for listed fields only, and even if the first
                // was null and dropped, since `seen` is set before the value arrives.
                if (f.seen[i]) return fail("duplicate field `" + k + "`");
                f.seen[i] = true;
                f.member = fields[i].shape;
                f.member_optional = !fields[i].required;
                return true;
            }
            f.member = f.shape->keep_unlisted ? &any_value() : nullptr;
            return true;
        }
        if (f.shape->kind == Kind::Map) {
            if (!f.keys.insert(k).second) return fail("duplicate key `" + k + "`");
            f.member = f.shape->element;
            return true;
        }
        f.member = &any_value();  // inside a kept value: the last one wins
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        if (dynamic_cast<const json::parse_error*>(&ex)) {
            error_ = describe_parse_error(ex);
            // Characters of the line that never reached the library are missing from its column,
            // so they are added back.
            if (feed_.hidden_on_line) shift_column(error_, feed_.hidden_on_line);
            return false;
        }
        // A number too large for a double: the library names no position,
        // so it is the one after the number, as for the reader's own errors.
        number_ = true;
        return fail(describe_parse_error(ex));
    }

private:
    // A value has ended at the current level: in an object a key comes next.
    bool done(bool ok) {
        expect_key_ = true;
        next();
        return ok;
    }

    // Tells the feed what the next string literal is for.
    void next() {
        // Must run before the library reads on, because the feed acts on the literal as its
        // characters pass.
        if (raw_depth_) {
            feed_.divert = Divert::No;
        } else if (skip_depth_) {
            feed_.divert = Divert::Yes;
        } else if (!stack_.empty() && !stack_.back().is_array && expect_key_) {
            feed_.divert = Divert::Key;
        } else {
            const Shape* s;
            if (stack_.empty())
                s = &root_;
            else if (stack_.back().is_array)
                s = stack_.back().shape->kind == Kind::List ? stack_.back().shape->element : &any_value();
            else
                s = stack_.back().member;
            // Only a string meant for a Text shape, or one that will be dropped, may go to the
            // spool. Value and Raw shapes need the content itself: a Raw string is dumped right
            // away, and a reference would not give its text.
            feed_.divert = !s || s->kind == Kind::Text ? Divert::Yes : Divert::No;
        }
    }

    // Called before a new frame is pushed, so it describes the place in the parent. An unlisted
    // member that is not kept has no shape, and its value is skipped.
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
        number_ = false;
        return ok;
    }

    bool scalar(Token t, json v) {
        // Inside a raw value its text is taken at its end.
        if (skip_depth_ || raw_depth_) return true;
        Slot s = slot();
        if (!s.shape) return true;
        // Null in an optional field leaves no member behind, as if the key had not been there. A
        // Value keeps it, a Raw takes the text `null`, and for the rest it is a type error.
        if (t == Token::Null) {
            if (s.optional) return true;  // absent
            if (s.shape->kind == Kind::Value) return attach(std::move(v));
            if (s.shape->kind == Kind::Raw) return attach(json("null"));
            return type_error(s, t);
        }
        switch (s.shape->kind) {
            case Kind::Value: return attach(std::move(v));
            // A scalar's raw text is its compact dump, so the string `x` is kept as `"x"`, with
            // its quotes.
            case Kind::Raw: return attach(json(v.dump(-1, ' ', false, json::error_handler_t::replace)));
            case Kind::Text:
                if (t != Token::String) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Flag:
                if (t != Token::Bool) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Number:
                if (t != Token::NegInt && t != Token::UInt && t != Token::Float) return type_error(s, t);
                // Integers become doubles too, so 3 is stored as 3.0 and callers find one type.
                return attach(json(v.get<double>()));
            case Kind::Integer:
                if (t == Token::NegInt) return attach(std::move(v));
                if (t != Token::UInt) return type_error(s, t);
                // A NegInt already fits. An unsigned value passes up to 9223372036854775807 and is
                // then stored as signed, so the result has one integer type whatever the sign.
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return range_error(s, v);
                return attach(json(v.get<std::int64_t>()));
            case Kind::U32:
                // The library reports -0 as a signed zero; it is stored as unsigned like the other
                // accepted values. Other negatives are out of range, as is 4294967296, while
                // 4294967295 passes.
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
        if (skip_depth_) {
            // Skipped containers are just counted, with no frame and no depth limit; the matching
            // close counts them down.
            ++skip_depth_;
            return true;
        }
        if (raw_depth_) {
            // Levels in frames and levels inside the raw value count together. With refuse_depth
            // at 3, two containers may be open and the third is refused. Bounding this also bounds
            // the recursion of sorted_text.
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
            // The library has read the bracket and nothing after it; the
            // text is taken as it is read, up to the closing bracket.
            raw_text_.assign(1, t == Token::Object ? '{' : '[');
            feed_.capture = &raw_text_;
            raw_depth_ = 1;
            return true;
        }
        bool ok = t == Token::Object ? (k == Kind::Record || k == Kind::Map || k == Kind::Value)
                                     : (k == Kind::List || k == Kind::Value);
        if (!ok) return type_error(s, t);
        if (stack_.size() + 1 >= options_.refuse_depth) return too_deep();
        // Comes before `streaming_` goes up, so a streamed list is not charged to its own
        // elements.
        if (!count_value()) return false;
        Frame f;
        f.shape = s.shape;
        f.is_array = t == Token::Array;
        // The value of a streamed list's frame stays an empty array, which is what its parent
        // receives at the end.
        f.streamed = k == Kind::List && s.shape->streamed;
        if (f.streamed) ++streaming_;
        f.name = std::move(s.name);
        f.value = f.is_array ? json::array() : json::object();
        if (k == Kind::Record) f.seen.assign(s.shape->fields.size(), false);
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        if (skip_depth_) {
            --skip_depth_;
            return true;
        }
        if (raw_depth_) {
            // Zero means the bracket that closes the whole raw value has been read. Capture stops
            // before another character can be added.
            if (--raw_depth_) return true;
            feed_.capture = nullptr;
            std::string text = sorted_text(raw_text_);
            raw_text_.clear();
            raw_text_.shrink_to_fit();
            return attach(json(std::move(text)));
        }
        // Taken off the stack first, so that attach sees the parent as the top frame.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.streamed) --streaming_;
        // Only at the end can a missing field be told. The first one in the order of the record's
        // fields is named.
        if (f.shape->kind == Kind::Record)
            for (std::size_t i = 0; i < f.seen.size(); ++i)
                if (!f.seen[i] && f.shape->fields[i].required)
                    return fail(std::string("missing field `") + f.shape->fields[i].key + "`");
        return attach(std::move(f.value));
    }

    // Containers count when opened, scalars when attached.
    bool count_value() {
        // Outside a streamed list the count is left alone. The element `[1,[2,3]]` counts 5, two
        // arrays and three numbers, and an oversized element is stopped while it is still being
        // built.
        if (streaming_ == 0 || ++kept_ <= options_.element_values) return true;
        return fail("an element holding more than " + std::to_string(options_.element_values) + " values");
    }

    bool attach(json v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.streamed) {
            kept_ = 0;
            if (!options_.on_element) return true;
            static const json kNone;
            // The handler sees the container that holds the list as built so far: members that
            // come later in the text are not in it yet. A root list has no such container, and
            // null is passed.
            const json& outer = stack_.size() > 1 ? stack_[stack_.size() - 2].value : kNone;
            auto s = options_.on_element(v, outer);
            if (s) return true;
            handler_error_ = std::move(s).take_error();
            return false;
        }
        if (!v.is_structured() && !count_value()) return false;
        if (f.is_array)
            f.value.push_back(std::move(v));
        else
            f.value[f.member_key] = std::move(v);
        return true;
    }

    bool too_deep() { return fail("nesting " + std::to_string(options_.refuse_depth) + " levels deep"); }

    // "... at line L, column C: ..." with C as it stands in the text.
    static void shift_column(std::string& message, std::size_t by) {
        static constexpr std::string_view kColumn = ", column ";
        auto at = message.find(kColumn);
        if (at == std::string::npos) return;
        at += kColumn.size();
        std::size_t end = at, c = 0;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') c = c * 10 + static_cast<std::size_t>(message[end++] - '0');
        if (end == at) return;
        message.replace(at, end - at, std::to_string(c + by));
    }

    bool type_error(const Slot& s, Token t) {
        return fail("invalid type for " + s.name + ": " + found_name(t) + ", expected " + expected_name(s.shape->kind));
    }
    bool range_error(const Slot& s, const json& v) {
        return fail("number out of range for " + s.name + ": " + v.dump() + ", expected " +
                    expected_name(s.shape->kind));
    }

    bool fail(const std::string& what) {
        // After the last character the library read; a number is placed
        // before the character that ended it.
        bool before = number_ && feed_.column + feed_.line > 1 &&
                      std::string_view("0123456789+-.eE").find(feed_.last) == std::string_view::npos;
        // In `-1}` the library has read `}` by the time it reports -1, so the position before it
        // is used. If the text ends right after the number, the last character is still a digit
        // and the current position is right.
        std::size_t line = before ? feed_.line_before : feed_.line;
        std::size_t column = before ? feed_.column_before : feed_.column;
        error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
        return false;
    }

    // The feed, shape and options are held by reference and must outlive the reader.
    Feed& feed_;
    const Shape& root_;
    const Options& options_;
    std::vector<Frame> stack_;
    std::size_t streaming_ = 0;  // streamed lists open
    std::size_t kept_ = 0;       // values of the current streamed element
    std::size_t skip_depth_ = 0;
    std::size_t raw_depth_ = 0;  // levels open inside a raw value
    std::string raw_text_;       // that value's text so far
    bool number_ = false;
    bool expect_key_ = false;  // in an object, before its next key
    json result_;
    std::string error_;
    std::optional<Error> handler_error_;
};

}  // namespace

namespace {
// One shared shape per scalar kind, in the order of Kind.
const Shape& scalar_shape(Kind k) {
    // Static, so addresses taken by lists, maps and fields stay valid. The lookup works only while
    // the table follows the enum and `k` is one of the kinds listed.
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

Shape record(std::vector<Field> fields, bool keep_unlisted) {
    Shape s;
    s.kind = Kind::Record;
    // Fields refer to their shapes by pointer, so those shapes must live as long as the record is
    // used.
    s.fields = std::move(fields);
    s.keep_unlisted = keep_unlisted;
    return s;
}

Shape list_of(const Shape& element) {
    Shape s;
    s.kind = Kind::List;
    // Only the address is kept: the element shape must outlive this one, and a temporary passed
    // here would leave it dangling.
    s.element = &element;
    return s;
}

Shape map_of(const Shape& element) {
    Shape s;
    s.kind = Kind::Map;
    s.element = &element;
    return s;
}

Shape streamed_list_of(const Shape& element) {
    Shape s = list_of(element);
    s.streamed = true;
    return s;
}

namespace {
Result<json> read_feed(Feed& feed, const Shape& shape, const Options& options) {
    Reader reader(feed, shape, options);
    bool ok = json::sax_parse(FeedIt(&feed), FeedIt(), &reader, json::input_format_t::json, true);
    // A failed source can also look like bad JSON to the parser, so the feed's own error goes
    // first. A handler error leaves no message in `error_`, so it too is tested before the general
    // case.
    if (feed.failed) return std::move(*feed.failed);
    if (reader.handler_error()) return std::move(*reader.handler_error());
    if (!ok) return err(ErrorCode::InvalidInput, reader.error().empty() ? "invalid JSON" : reader.error());
    return std::move(reader.result());
}
}  // namespace

Result<json> read(std::string_view text, const Shape& shape, const Options& options) {
    // Points straight into the caller's text, which must stay alive and unchanged during the call.
    // No spool is set on the feed here, whatever the options hold.
    Feed feed;
    feed.p = text.data();
    feed.end = text.data() + text.size();
    return read_feed(feed, shape, options);
}

Result<json> read(const Source& source, const Shape& shape, const Options& options) {
    Feed feed;
    feed.source = &source;
    feed.buf.resize(64 * 1024);
    feed.spool = options.spool;
    feed.divert_over = options.divert_over;
    feed.key_bytes = options.key_bytes;
    return read_feed(feed, shape, options);
}

}  // namespace korvel::strict_record
