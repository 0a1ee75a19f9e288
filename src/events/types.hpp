/*
 * Plain data carried by the event bus: what changed in a session, wrapped with its provider and
 * with the sequence number and time that are set on publishing.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "util/timestamp.hpp"

namespace korvel::events {

struct SessionUpdated {
    std::string session_id;
    std::string project_name;
    std::filesystem::path file_path;
    std::uint64_t file_size = 0;
    bool from_history = false;  // found by catch-up, not seen being written
};

using SessionEventPayload = std::variant<SessionUpdated>;

struct SessionEvent {
    std::string provider;
    SessionEventPayload payload;
    std::uint64_t sequence = 0;
    SystemTime timestamp;
};

}  // namespace korvel::events
