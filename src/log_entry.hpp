#pragma once
// One line of a per-name log, as written and as read back. Apart from
// logging.hpp: its details member needs the whole JSON library, which most
// writers of log lines never touch.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "json/json_util.hpp"

namespace korvel::logging {

struct LogEntry {
    std::string timestamp, level, provider, message;
    std::optional<json> details;
};
ojson to_json(const LogEntry& e);

}  // namespace korvel::logging
