/*
 * Checks a command's JSON arguments against their declared types, reads them out as C++ values,
 * and keeps error texts short when they quote what the caller sent. check_arg comes first for a
 * key: it finds the value, has check_value test it by type and wraps the reason for a failure with
 * invalid_arg. The Args getters then read the same key with no error result of their own, so they
 * count on that check having passed for the matching type. bounded_error works apart from this, on
 * a finished error and the arguments it may quote.
 */
#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "activity_log_entry.hpp"

namespace korvel::commands {

namespace {

// The first `limit` bytes of `text` or fewer, never ending inside a character.
std::string_view prefix_of(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte left out, in range thanks to the size test above. While it is a
    // UTF-8 continuation byte (10xxxxxx), cutting there would split a character, so the cut moves
    // back. "aé" is 61 C3 A9: with limit 2, A9 moves the cut to 1, C3 stops it, and "a" remains.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// The limit covers only the kept text: the ellipsis and the size come on top, so a result can be
// longer than `limit`. The size given is that of the whole text before the cut.
std::string cut_to(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(prefix_of(text, limit)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string quoted_arg(std::string_view value) { return cut_to(value, kQuotedArgBytes); }

Error bounded_error(Error e, const ojson& args) {
    std::string& text = e.message;
    // Every string below the arguments, without recursion; arrays and
    // objects were bounded when the request was read.
    std::vector<const ojson*> pending{&args};
    while (!pending.empty()) {
        const ojson* v = pending.back();
        pending.pop_back();
        if (v->is_structured()) {
            // Iterating an object yields its values, so a long key is not looked for.
            for (const auto& item : *v) pending.push_back(&item);
            continue;
        }
        if (!v->is_string()) continue;
        const auto& s = v->get_ref<const std::string&>();
        // A value longer than the message cannot occur in it, so the search is skipped.
        if (s.size() <= kQuotedArgBytes || text.size() < s.size()) continue;
        const std::string shortened = quoted_arg(s);
        // Finds verbatim copies only; one that was escaped in the message is left to the overall
        // cap below. The search resumes behind the inserted text, so a replacement is not searched
        // again.
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + shortened.size()))
            text.replace(at, s.size(), shortened);
    }
    // Comes last: cutting first could leave part of a long value at the end, which the search
    // would no longer match.
    if (text.size() > kMaxErrorBytes) text = cut_to(text, kMaxErrorBytes);
    return e;
}

std::string invalid_arg(const std::string& command, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

const char* arg_type_name(ArgType type) {
    switch (type) {
        case ArgType::String: return "String";
        case ArgType::Bool: return "Bool";
        case ArgType::OptUnsigned: return "OptUnsigned";
        case ArgType::OptInteger: return "OptInteger";
        case ArgType::OptString: return "OptString";
        case ArgType::StringList: return "StringList";
        case ArgType::AnyList: return "AnyList";
        case ArgType::AnyOrNull: return "AnyOrNull";
        case ArgType::KorvelConfigRecord: return "KorvelConfigRecord";
        case ArgType::ProviderConfigRecord: return "ProviderConfigRecord";
        case ArgType::ActivityLogEntryRecord: return "ActivityLogEntryRecord";
    }
    return "?";
}

namespace {

Status check_value(const ojson& v, ArgType type) {
    auto wrong = [&](const char* expected) {
        return err("invalid type: " + json_type_name(v) + ", expected " + expected);
    };
    switch (type) {
        case ArgType::String:
            if (!v.is_string()) return wrong("a string");
            return {};
        case ArgType::Bool:
            if (!v.is_boolean()) return wrong("a boolean");
            return {};
        case ArgType::OptUnsigned: {
            if (v.is_null()) return {};
            auto r = read_unsigned(v);
            if (!r) return std::move(r).take_error();
            return {};
        }
        case ArgType::OptInteger:
            if (v.is_null() || v.is_number_integer()) {
                // is_number_integer also holds for unsigned values, and get<std::int64_t> does not
                // check the range. 9223372036854775808, one above INT64_MAX, would come out
                // negative in opt_integer, so it is refused here.
                if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                    return err("invalid value: integer `" + v.dump() + "`, expected i64");
                return {};
            }
            return wrong("an integer");
        case ArgType::OptString:
            if (v.is_null() || v.is_string()) return {};
            return wrong("a string");
        case ArgType::StringList:
            if (!v.is_array()) return wrong("a sequence of strings");
            // The first element that is not a string ends the check, and the error names that
            // element's type. An empty array passes.
            for (const auto& e : v)
                if (!e.is_string()) return err("invalid type: " + json_type_name(e) + ", expected a string");
            return {};
        case ArgType::AnyList:
            if (!v.is_array()) return wrong("a sequence");
            return {};
        case ArgType::AnyOrNull: return {};
        case ArgType::KorvelConfigRecord: {
            // The record cases run the full conversion only for its error and drop the result; the
            // getter converts again.
            auto r = korvel_config_from_json(v);
            if (!r) return std::move(r).take_error();
            return {};
        }
        case ArgType::ProviderConfigRecord: {
            auto r = provider_config_from_json(v);
            if (!r) return std::move(r).take_error();
            return {};
        }
        case ArgType::ActivityLogEntryRecord: {
            auto r = activity_log_entry_from_json(v);
            if (!r) return std::move(r).take_error();
            return {};
        }
    }
    return {};
}

bool may_be_absent(ArgType t) {
    // A list or a record must be present, even if empty.
    return t == ArgType::OptUnsigned || t == ArgType::OptInteger || t == ArgType::OptString || t == ArgType::AnyOrNull;
}

}  // namespace

Status check_arg(const std::string& command, const ojson& args, const ArgSpec& spec) {
    auto it = args.find(spec.key);
    // find also gives end() when `args` is not an object, so a required key is then reported as
    // missing.
    if (it == args.end()) {
        if (may_be_absent(spec.type)) return {};
        return err(invalid_arg(command, spec.key, "command " + command + " missing required key " + spec.key));
    }
    if (auto s = check_value(*it, spec.type); !s) return err(invalid_arg(command, spec.key, s.error()));
    return {};
}

std::string Args::string(const char* key) const { return args_.at(key).get<std::string>(); }
bool Args::boolean(const char* key) const { return args_.at(key).get<bool>(); }

std::optional<std::uint64_t> Args::opt_unsigned(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    // value() relies on check_value having run the same read_unsigned on this value.
    return read_unsigned(*it).value();
}

std::optional<std::int64_t> Args::opt_integer(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> Args::opt_string(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> Args::string_list(const char* key) const {
    return args_.at(key).get<std::vector<std::string>>();
}

// Refers into args_, so it must not outlive it. at() throws for an absent key, which check_arg
// lets pass for AnyOrNull; opt_any handles that case.
const ojson& Args::any(const char* key) const { return args_.at(key); }

// An absent key and an explicit null both give nullopt. Otherwise the caller gets a copy of its
// own.
std::optional<json> Args::opt_any(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return json(*it);
}

KorvelConfig Args::korvel_config(const char* key) const { return korvel_config_from_json(args_.at(key)).value(); }
ProviderConfig Args::provider_config(const char* key) const {
    return provider_config_from_json(args_.at(key)).value();
}
ActivityLogEntry Args::activity_log_entry(const char* key) const {
    return activity_log_entry_from_json(args_.at(key)).value();
}

}  // namespace korvel::commands
