#include "json/json_util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

namespace korvel {
namespace {

// Builds the value as the library's own parse does (a repeated key keeps
// its place and takes the later value), while bounding the nesting and,
// when asked to, refusing a key given twice in one object.
template <class J>
class BoundedSax final : public nlohmann::json_sax<J> {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    BoundedSax(J& root, bool refuse_duplicates) : root_(root), refuse_duplicates_(refuse_duplicates) {}
    // The elements of the arrays that are the values of these members of
    // the outermost object go to `take` once whole, and are not kept.
    void stream(const std::vector<std::string>* members, const StreamedElement* take) {
        streamed_ = members;
        take_ = take;
    }

    bool null() override { return put(J(nullptr)); }
    bool boolean(bool v) override { return put(J(v)); }
    bool number_integer(number_integer_t v) override { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
    bool string(string_t& v) override { return put(J(std::move(v))); }
    bool binary(binary_t& v) override {
        J b = J::binary(typename binary_t::container_type{});
        b.get_binary() = std::move(v);
        return put(std::move(b));
    }
    bool start_object(std::size_t) override {
        if (!enter()) return false;
        if (refuse_duplicates_) keys_.emplace_back();
        return open(J::object());
    }
    bool key(string_t& k) override {
        if (refuse_duplicates_ && !keys_.back().insert(k).second) {
            error_ = "duplicate key `" + k + "`";
            return false;
        }
        if (open_.size() == 1) top_key_ = k;
        member_ = &(*open_.back())[k];
        return true;
    }
    bool end_object() override {
        --depth_;
        if (refuse_duplicates_) keys_.pop_back();
        open_.pop_back();
        return handed();
    }
    bool start_array(std::size_t) override {
        if (!enter()) return false;
        const bool streams = streamed_ && open_.size() == 1 && open_.back()->is_object() &&
                             std::find(streamed_->begin(), streamed_->end(), top_key_) != streamed_->end();
        if (!open(J::array())) return false;
        if (streams) streaming_ = open_.back();
        return true;
    }
    bool end_array() override {
        --depth_;
        if (open_.back() == streaming_) streaming_ = nullptr;
        open_.pop_back();
        return handed();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
        error_ = describe_parse_error(ex);
        return false;
    }

    const std::string& error() const { return error_; }
    ErrorCode code() const { return code_; }

private:
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    // Where the next value goes: the root, the end of the open array, or
    // the member whose key came last. Only the open containers are pointed
    // at, and nothing is added to one while a container inside it is open.
    J* place(J v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(J v) {
        place(std::move(v));
        return handed();
    }
    // A whole element of the array being streamed goes to `take`.
    bool handed() {
        if (!streaming_ || open_.back() != streaming_ || streaming_->empty()) return true;
        auto& elements = streaming_->template get_ref<typename J::array_t&>();
        J element = std::move(elements.back());
        elements.pop_back();
        if (auto s = (*take_)(top_key_, std::move(element)); !s) {
            error_ = s.error();
            code_ = s.code();
            return false;
        }
        return true;
    }
    bool open(J v) {
        open_.push_back(place(std::move(v)));
        return true;
    }

    J& root_;
    bool refuse_duplicates_;
    std::vector<J*> open_;
    J* member_ = nullptr;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
    ErrorCode code_ = ErrorCode::Other;
    const std::vector<std::string>* streamed_ = nullptr;
    const StreamedElement* take_ = nullptr;
    std::string top_key_;  // the last key of the outermost object
    J* streaming_ = nullptr;
};

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_duplicates) {
    J root;
    BoundedSax<J> sax(root, refuse_duplicates);
    bool ok = J::sax_parse(text.begin(), text.end(), &sax);
    if (!ok) return err(sax.error().empty() ? "invalid JSON" : sax.error());
    return root;
}

// Characters pulled from a ReadSome a buffer at a time, as the library's
// parser takes them from a pair of input iterators. An error of the reader
// ends the text; it is kept for the caller.
class Pulled {
public:
    explicit Pulled(const ReadSome& read) : read_(read) {}
    bool fill() {
        if (failed_) return false;
        auto n = read_(buf_.data(), buf_.size());
        if (!n) {
            failed_ = std::move(n).take_error();
            return false;
        }
        len_ = *n;
        pos_ = 0;
        bytes_ += len_;
        return len_ > 0;
    }
    const char& at() const { return buf_[pos_]; }
    bool next() { return ++pos_ < len_ || fill(); }
    std::uint64_t bytes() const { return bytes_; }
    const std::optional<Error>& failed() const { return failed_; }

private:
    const ReadSome& read_;
    std::vector<char> buf_ = std::vector<char>(std::size_t{64} << 10);
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t bytes_ = 0;
    std::optional<Error> failed_;
};

class PulledIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PulledIterator() = default;  // the end
    explicit PulledIterator(Pulled& p) : p_(p.fill() ? &p : nullptr) {}
    reference operator*() const { return p_->at(); }
    PulledIterator& operator++() {
        if (!p_->next()) p_ = nullptr;
        return *this;
    }
    bool operator==(const PulledIterator& o) const { return p_ == o.p_; }
    bool operator!=(const PulledIterator& o) const { return p_ != o.p_; }

private:
    Pulled* p_ = nullptr;
};

// Checks JSON text without building it, in one pass with an explicit stack.
// It answers only what it is sure of: a text it cannot vouch for, valid or
// not, goes to the full parser, so what the caller sees never differs.
class Skim {
public:
    Skim(std::string_view text, std::initializer_list<std::string_view> keys) : s_(text), keys_(keys) {}

    // True: `text` is one valid object, and `found` holds the listed
    // members' value spans (a later repeat wins, as in the full parse).
    bool run() {
        skip_ws();
        if (at_ != s_.size() && s_[at_] == '{') {
            if (!value(true)) return false;
            skip_ws();
            return at_ == s_.size();
        }
        return false;
    }
    std::vector<std::pair<std::string_view, std::string_view>> found;

private:
    // Depth well inside the full parser's limit.
    static constexpr std::size_t kDepth = kMaxJsonDepth / 2;

    void skip_ws() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // Skips eight-byte words of a string that hold no quote, backslash or
    // control byte; the test may flag a word needlessly, never miss one.
    void skip_plain() {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        while (at_ + 8 <= s_.size()) {
            std::uint64_t w;
            std::memcpy(&w, s_.data() + at_, 8);
            std::uint64_t special =
                zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
            if (special) return;
            if (w & highs) plain_high_ = true;
            at_ += 8;
        }
    }
    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // A string starting at the quote; `raw` is set to its content when it
    // has no escapes (keys are matched only then).
    bool string(std::string_view* raw) {
        std::size_t start = ++at_;
        bool escaped = false, high = false;
        for (;;) {
            skip_plain();
            if (at_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c >= 0x80) high = true;
            if (c == '\\') {
                escaped = true;
                if (++at_ >= s_.size()) return false;
                char e = s_[at_];
                if (e == 'u') {
                    if (at_ + 4 >= s_.size()) return false;
                    unsigned v = 0;
                    for (int i = 1; i <= 4; ++i) {
                        char h = s_[at_ + static_cast<std::size_t>(i)];
                        if (!hex(h)) return false;
                        v = v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                    }
                    if (v >= 0xD800 && v <= 0xDFFF) return false;  // surrogates: the full parser decides
                    at_ += 4;
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                    return false;
                }
            }
            ++at_;
        }
        std::string_view content = s_.substr(start, at_ - start);
        ++at_;
        if ((high || plain_high_) && !is_valid_utf8(content)) return false;
        plain_high_ = false;
        if (raw) *raw = escaped ? std::string_view() : content;
        if (raw && escaped) raw_escaped_ = true;
        return true;
    }
    bool number() {
        std::size_t start = at_;
        if (s_[at_] == '-') ++at_;
        auto digits = [&] {
            std::size_t d = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ - d;
        };
        if (at_ >= s_.size()) return false;
        if (s_[at_] == '0') {
            ++at_;
        } else if (digits() == 0) {
            return false;
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (digits() == 0) return false;
        }
        // Exponents may overflow, which the full parser reports.
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) return false;
        return at_ - start <= 300;
    }
    bool scalar() {
        if (at_ >= s_.size()) return false;
        char c = s_[at_];
        if (c == '"') return string(nullptr);
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return false;
    }

    // The value at `at_`; `top`: the outermost object, whose listed members
    // are recorded.
    bool value(bool top) {
        // Each open container: true for an object.
        std::vector<bool> open;
        std::string_view member;  // listed key of the top object being read
        std::size_t member_start = 0;
        auto begin_member = [&](std::size_t depth) {
            if (depth == 1 && !member.empty()) member_start = at_;
        };
        auto end_member = [&](std::size_t depth) {
            if (depth == 1 && !member.empty()) {
                found.emplace_back(member, s_.substr(member_start, at_ - member_start));
                member = {};
            }
        };
        for (;;) {
            skip_ws();
            if (at_ >= s_.size()) return false;
            char c = s_[at_];
            if (c == '{' || c == '[') {
                if (open.size() >= kDepth) return false;
                open.push_back(c == '{');
                ++at_;
                skip_ws();
                if (at_ < s_.size() && s_[at_] == (c == '{' ? '}' : ']')) {
                    ++at_;
                    open.pop_back();
                } else if (c == '{') {
                    if (!key(open.size(), member)) return false;
                    begin_member(open.size());
                    continue;
                } else {
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: commas and closers.
            for (;;) {
                if (open.empty()) return top;
                end_member(open.size());
                skip_ws();
                if (at_ >= s_.size()) return false;
                char n = s_[at_];
                if (n == ',') {
                    ++at_;
                    skip_ws();
                    if (open.back()) {
                        if (!key(open.size(), member)) return false;
                        begin_member(open.size());
                    }
                    break;
                }
                if (n == (open.back() ? '}' : ']')) {
                    ++at_;
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    // `"key" :` inside an object at `depth`; at depth 1 a listed key is
    // remembered in `member`.
    bool key(std::size_t depth, std::string_view& member) {
        skip_ws();
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        std::string_view k;
        raw_escaped_ = false;
        if (!string(&k)) return false;
        if (depth == 1) {
            if (raw_escaped_) return false;  // an escaped key might spell a listed one
            for (auto want : keys_)
                if (k == want) member = want;
        }
        skip_ws();
        if (at_ >= s_.size() || s_[at_] != ':') return false;
        ++at_;
        skip_ws();
        return true;
    }

    std::string_view s_;
    std::initializer_list<std::string_view> keys_;
    std::size_t at_ = 0;
    bool raw_escaped_ = false;
    bool plain_high_ = false;  // the string being read had a byte >= 0x80 in a skipped word
};

}  // namespace

namespace {

// The full parse, where the skim cannot vouch for the text: an object still
// keeps only the named members, so a caller never holds more than it asked.
Result<json> members_of_full_parse(std::string_view text, std::initializer_list<std::string_view> keys) {
    auto v = parse_json_lenient(text);
    if (!v || !v->is_object()) return v;
    json out = json::object();
    for (auto k : keys)
        if (auto it = v->find(std::string(k)); it != v->end()) out[std::string(k)] = std::move(*it);
    return out;
}

}  // namespace

Result<json> parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys) {
    Skim skim(text, keys);
    if (!skim.run()) return members_of_full_parse(text, keys);
    json out = json::object();
    for (const auto& [k, span] : skim.found) {
        auto v = parse_json_lenient(span);
        if (!v) return members_of_full_parse(text, keys);
        out[std::string(k)] = std::move(*v);
    }
    return out;
}

std::string describe_parse_error(const std::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
        what = what.substr(pos + 2);
    // The library quotes the text it last read, which may be a secret
    // (an account key in a damaged config.json); keep only the position.
    if (auto lr = what.find("; last read: "); lr != std::string::npos) what.erase(lr);
    return what;
}

Result<ojson> parse_json_strict(std::string_view text) { return parse_impl<ojson>(text, true); }
Result<ojson> parse_json_strict_streamed(const ReadSome& read, const std::vector<std::string>& streamed,
                                         const StreamedElement& take, std::uint64_t& bytes) {
    ojson root;
    BoundedSax<ojson> sax(root, true);
    sax.stream(&streamed, &take);
    Pulled pulled(read);
    const bool ok = ojson::sax_parse(PulledIterator(pulled), PulledIterator(), &sax);
    bytes = pulled.bytes();
    if (pulled.failed()) return *pulled.failed();
    if (!ok) return err(sax.code(), sax.error().empty() ? "invalid JSON" : sax.error());
    return root;
}
Result<json> parse_json_strict_sorted(std::string_view text) { return parse_impl<json>(text, true); }
Result<json> parse_json_lenient(std::string_view text) { return parse_impl<json>(text, false); }

std::string json_type_name(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null: return "null";
        case ojson::value_t::boolean: return "a boolean";
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned: return "an integer";
        case ojson::value_t::number_float: return "a floating point number";
        case ojson::value_t::string: return "a string";
        case ojson::value_t::array: return "an array";
        case ojson::value_t::object: return "an object";
        default: return "an unsupported value";
    }
}

std::string dump_compact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
void append_escaped(std::string& out, std::string_view text, Escape mode) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool as_json = mode == Escape::Json;
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        std::size_t width = 1;
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (as_json || c < 0x7f) continue;
            // DEL, and U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F): 0x9B is a CSI.
            if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                code = static_cast<unsigned char>(text[i + 1]);
                width = 2;
            } else if (c != 0x7f) {
                continue;
            }
        } else if (!as_json && (c == '"' || c == '\\')) {
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + width;
        i += width - 1;
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[code >> 4];
                out += kHex[code & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

bool append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    out += '"';
    append_escaped(out, text, Escape::Json);
    out += '"';
    return true;
}

std::string dump_indented(const ojson& v) { return v.dump(2, ' ', false, ojson::error_handler_t::replace); }

Status require_object(const ojson& v) {
    if (!v.is_object()) return err("invalid type: " + json_type_name(v) + ", expected an object");
    return {};
}

static Error wrong_type(const std::string& key, const ojson& v, const char* expected) {
    return err("invalid type for `" + key + "`: " + json_type_name(v) + ", expected " + expected);
}

Result<std::optional<std::string>> read_optional_string(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> read_required_string(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err("missing field `" + key + "`");
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return it->get<std::string>();
}

Result<bool> read_required_bool(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err("missing field `" + key + "`");
    if (!it->is_boolean()) return wrong_type(key, *it, "a boolean");
    return it->get<bool>();
}

Result<std::vector<std::string>> read_required_string_list(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err("missing field `" + key + "`");
    if (!it->is_array()) return wrong_type(key, *it, "an array of strings");
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& e : *it) {
        if (!e.is_string()) return wrong_type(key, e, "a string in the list");
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::uint64_t> read_unsigned(const ojson& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return err("invalid value: integer `" + std::to_string(n) + "`, expected a non-negative integer");
    }
    return err("invalid type: " + json_type_name(v) + ", expected a non-negative integer");
}

}  // namespace korvel
