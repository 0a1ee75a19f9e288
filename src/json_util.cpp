/*
 * Parses JSON text into a DOM through the library's SAX callbacks, so that nesting depth and, on
 * the strict entry points, repeated keys are checked while the tree is being built. A callback
 * that returns false stops the parse, and the message it left becomes the returned error. The
 * other functions dump values, name their types for messages, and read typed fields from an object
 * with errors that name the key.
 */
#include "json_util.hpp"

#include <set>

namespace korvel {
namespace {

// Builds the DOM while tracking the open containers and, when asked to, the
// keys seen in each open object.
template <class J>
class BoundedSax {
public:
    // The false turns off exceptions in the DOM builder; failures are reported through error_ and
    // a false return instead.
    BoundedSax(J& root, bool refuse_duplicates) : dom_(root, false), refuse_duplicates_(refuse_duplicates) {}

    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        // One key set for each open object, so a key may recur at another level: {"a":{"a":1}}
        // passes and {"a":1,"a":2} is refused.
        if (refuse_duplicates_) keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) {
        // Without this check the DOM builder lets a later value replace the earlier one, which is
        // what the lenient parse gives.
        if (refuse_duplicates_ && !keys_.back().insert(k).second) {
            error_ = "duplicate key `" + k + "`";
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        if (refuse_duplicates_) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = describe_parse_error(ex);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Called before a container reaches the DOM, so a refused one adds nothing to it. Depth
    // kMaxJsonDepth still passes and one more fails; end_object and end_array give the level back.
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    bool refuse_duplicates_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_duplicates) {
    J root;
    BoundedSax<J> sax(root, refuse_duplicates);
    // The last argument makes the parse strict: anything but white space after the first value is
    // an error.
    bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return err(sax.error().empty() ? "invalid JSON" : sax.error());
    return root;
}

}  // namespace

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

// ojson keeps keys in document order, while json holds them sorted.
Result<ojson> parse_json_strict(std::string_view text) { return parse_impl<ojson>(text, true); }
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

// With the replace handler, invalid UTF-8 comes out as U+FFFD; the library's default handler would
// throw.
std::string dump_compact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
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
    // A missing key and a null both read as absent; a value of another type is still an error.
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> read_required_string(const ojson& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err("missing field `" + key + "`");
    // Null is no string, so a required field set to null is reported as a wrong type, not as
    // missing.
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
        // One element of another type refuses the whole list; no partial list is returned.
        if (!e.is_string()) return wrong_type(key, e, "a string in the list");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Parsed non-negative integers are stored as unsigned, but a value built in code from a signed
// integer is not, so both forms are accepted. A stored signed 7 gives 7, -3 is refused, and 7.0 is
// refused as a floating point number.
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
