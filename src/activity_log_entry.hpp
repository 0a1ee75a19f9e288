#pragma once
// One entry of the activity log. Apart from settings.hpp: its details
// member needs the whole JSON library, which most readers of the settings
// never touch.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel {

struct ActivityLogEntry {
    std::string timestamp, type, provider, message;
    std::optional<json> details;
};

ojson to_json(const ActivityLogEntry& e);
Result<ActivityLogEntry> activity_log_entry_from_json(const ojson& v);

}  // namespace korvel
