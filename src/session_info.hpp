#pragma once
// One past session a provider left on disk, as the history scan found it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database/session_facts.hpp"
#include "util/timestamp.hpp"

namespace korvel {

struct SessionInfo {
    std::string provider;
    std::string project_name;
    std::string session_id;
    std::filesystem::path file_path;
    std::string file_name;
    std::optional<database::UtcTime> session_start_time;
    std::optional<database::UtcTime> session_end_time;
    std::optional<std::int64_t> duration_ms;
    std::uint64_t file_size = 0;
    std::optional<std::string> content;
    std::optional<std::string> cwd;
    std::optional<std::string> project_hash;
    // What recording needs of the file, when the scan read it on the way
    // (not part of the record's JSON).
    std::optional<providers::db_helpers::HandedFacts> file_facts;
    // What a rescan may take instead of reading the file again, when the
    // scan read it and its state had settled (not part of the JSON either).
    std::optional<providers::db_helpers::ScannedFile> scanned;
};

}  // namespace korvel
