#pragma once
// What the store is told of one session file, and how it asks for it: the
// reader comes from the providers, which know each provider's files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/file_io.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::db_helpers {

// How far one read may go.
struct FactsLimits {
    std::size_t max_line = file_io::kMaxLineBytes;
    // Bytes read from the file (holes are not read) before the read stops
    // unfinished.
    std::uint64_t max_read = std::numeric_limits<std::uint64_t>::max();
    // Asked between reads; true stops the read unfinished.
    std::function<bool()> stop;
};

// The working directory from the first lines, the first timestamped line
// from the top and the first from the bottom.
struct SessionFileFacts {
    std::optional<std::string> read_error;  // the file could not be read
    bool has_lines = false;
    std::optional<std::string> cwd;
    std::optional<database::UtcTime> start, end;
    std::size_t long_lines = 0;  // lines longer than the bound met (and skipped)
    bool unfinished = false;     // stopped by max_read or stop: the rest is not known
    // Read to its end, and no line is one of the provider's records ({},
    // blank lines, lines of another kind): no session yet, not recorded
    // until one is written. Never set for a file with a timed line.
    bool no_session = false;
};

using FactsReader = std::function<SessionFileFacts(const std::string& provider, const std::filesystem::path& path,
                                                   const FactsLimits& limits)>;

// Facts another pass took from the file, with the file's size and
// modification time when it opened it: recording takes them instead of
// reading the file again while the file is still so.
struct HandedFacts {
    SessionFileFacts facts;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// Files already recorded, by path: the size and modification time they were
// recorded at. A file still so is not recorded again, so its facts are not
// needed.
struct RecordedFile {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};
using RecordedFiles = std::unordered_map<std::string, RecordedFile>;

// What the history scan took from a session file, with the file's stamp
// when it read it: a rescan gives the same record from this while the file
// keeps that size, modification time and identity (a file replaced by a
// rename has another inode), without opening it.
struct ScannedFile {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t dev = 0, ino = 0;
    std::optional<database::UtcTime> start, end;
    std::optional<std::string> cwd;
    std::uint64_t skipped = 0;  // lines longer than the bound, passed over
};
using ScannedFiles = std::unordered_map<std::string, ScannedFile>;

// True the first time it is asked about `path` (within a bounded memory of
// files): long lines are reported once per file, not on every recording.
bool first_long_line_report(const std::filesystem::path& path);

}  // namespace korvel::providers::db_helpers
