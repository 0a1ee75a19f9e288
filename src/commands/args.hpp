#pragma once
// Reading command arguments from the JSON object the interface sends.

#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"
#include "json/json_util.hpp"

namespace korvel {
struct ActivityLogEntry;
}

namespace korvel::commands {

enum class ArgType {
    String,
    Bool,
    OptUnsigned,  // non-negative integer, may be null or missing
    OptInteger,   // integer, may be null or missing
    OptString,    // string, may be null or missing
    StringList,
    AnyList,
    AnyOrNull,  // any JSON value, may be null or missing
    KorvelConfigRecord,
    ProviderConfigRecord,
    ActivityLogEntryRecord,
};

// The enumerator's own name ("OptUnsigned"); the interface's command list
// names its argument kinds the same way.
const char* arg_type_name(ArgType type);

struct ArgSpec {
    const char* key;
    ArgType type;
};

// The rejection text for an argument that cannot be read.
std::string invalid_arg(const std::string& command, const std::string& key, const std::string& reason);

// Checks one argument; the error is the full rejection text.
Status check_arg(const std::string& command, const ojson& args, const ArgSpec& spec);

// Typed getters for arguments that passed check_arg.
class Args {
public:
    explicit Args(const ojson& args) : args_(args) {}
    std::string string(const char* key) const;
    bool boolean(const char* key) const;
    std::optional<std::uint64_t> opt_unsigned(const char* key) const;
    std::optional<std::int64_t> opt_integer(const char* key) const;
    std::optional<std::string> opt_string(const char* key) const;
    std::vector<std::string> string_list(const char* key) const;
    const ojson& any(const char* key) const;
    std::optional<json> opt_any(const char* key) const;
    KorvelConfig korvel_config(const char* key) const;
    ProviderConfig provider_config(const char* key) const;
    ActivityLogEntry activity_log_entry(const char* key) const;

private:
    const ojson& args_;
};

}  // namespace korvel::commands
