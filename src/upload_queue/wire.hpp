#pragma once
// The JSON the server receives: stored values converted to their wire types,
// the request bodies, and the one serialisation every body goes out in
// (compact, keys in byte order at every level, reals in shortest form).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/queries.hpp"
#include "json/json_util.hpp"
#include "project_metadata.hpp"

namespace korvel::upload_queue::wire {

// Epoch milliseconds as "2024-05-01T09:30:00.250+00:00" (no fraction when
// the milliseconds are 0); null when absent, "" outside the calendar range.
json time_text(const std::optional<std::int64_t>& millis);
std::string time_text(std::int64_t millis);
json integer(const std::optional<std::int64_t>& v);
json real(const std::optional<double>& v);
json boolean(const std::optional<std::int64_t>& v);
json text(const std::optional<std::string>& v);
// Stored JSON text re-read (a repeated key keeps its last value); null when
// absent or unparsable.
json parsed_json(const std::optional<std::string>& v);
// "a, b,,c," -> ["a","b","","c",""]: split at commas, Unicode white space
// trimmed, empty pieces kept.
json list_text(const std::optional<std::string>& v);
// A JSON array of 64-bit integers, else null.
json integer_list(const std::optional<std::string>& v);

// The shortest text that reads back to `d`, in the layout the server's
// reader expects: 5.0, 0.001, 1e16, 1.5e-7.
std::string format_real(double d);

// Compact JSON with keys in byte order; invalid UTF-8 in strings replaced.
std::string dump(const json& v);

// What the session's project tells, when its directory could be read.
struct Project {
    std::string name;
    std::optional<project_metadata::ProjectMetadata> metadata;
};

// The transcript upload's body without "content"/"contentEncoding";
// `file_hash` and `file_size` describe the same bytes.
json upload_v2_body(const database::FullSessionRecord& row, const Project& project, const std::string& file_hash,
                    std::uint64_t file_size, const std::optional<std::string>& rating,
                    const std::optional<database::SessionMetrics>& metrics);
// The metrics-only session body.
json session_metadata_body(const database::FullSessionRecord& row, const Project& project,
                           const std::optional<std::string>& rating);
// {"metrics":[ ... ]} without the token and context keys.
json metrics_only_body(const database::SessionMetrics& m);
// The full 54-key object of the transcript upload.
json metrics_object(const database::SessionMetrics& m);

}  // namespace korvel::upload_queue::wire
