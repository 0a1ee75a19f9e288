#pragma once
// Reading command arguments from the JSON object the interface sends.

#include <optional>
#include <string>
#include <string_view>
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

// An argument quoted in an error text: whole when it is at most
// kQuotedArgBytes, else its first kQuotedArgBytes (cut before a character)
// and its length, "abc… (52428800 bytes)".
inline constexpr std::size_t kQuotedArgBytes = 200;
std::string quoted_arg(std::string_view value);

// The most of an error text a command answers with; a longer one is cut as
// quoted_arg cuts an argument.
inline constexpr std::size_t kMaxErrorBytes = 16u << 10;

// `e` as a command answers it: each string argument in `args` longer than
// kQuotedArgBytes that its text quotes is cut as quoted_arg does, and the
// whole text is at most kMaxErrorBytes and a little.
Error bounded_error(Error e, const ojson& args);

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
