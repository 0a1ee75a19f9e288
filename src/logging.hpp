#pragma once
// Two log channels: the per-name JSON-line logs under ~/.korvel/logs, and
// the application log (console plus app.log) behind a level filter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel::logging {

// In log_entry.hpp.
struct LogEntry;

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;
};

// The name of the environment variable that holds the filter directives,
// e.g. "info" or "warn,korvel_desktop::commands=debug".
inline constexpr const char* kFilterEnv = "KORVEL_LOG";

// Writes to the application log under `target`. Before init_logging, or in
// a run where it was skipped, this goes nowhere.
void app_log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

enum class Console { Stdout, Stderr };
// Sets up the application log for the current home: the console, and
// app.log in its logs folder, behind the filter KORVEL_LOG says. Called
// again for the same home it changes nothing; for another home (tests run
// many in one process) it starts anew there, and the previous log's file
// writer writes what it has and stops.
void init_logging(Console console = Console::Stdout);
// Ends the application log (its file writer writes what it has and stops);
// app_log goes nowhere until the next init_logging. Tests call it between
// homes.
void reset_logging();
// Blocks until the file writer has written every queued line (tests, exit).
void flush_app_log();

// A text as a quoted literal, with backslash escapes for quotes,
// backslashes and control characters (field values, paths in messages).
std::string quoted(std::string_view s);

// Log names that may be used; anything else is refused before any file is touched.
bool is_log_name(std::string_view name, bool for_writing);

Status log_provider_event(const std::string& log_name, const std::string& level, const std::string& message);
Status log_provider_event(const std::string& log_name, Level level, const std::string& message);
// With a "details" value (none is the same as the call without).
Status log_provider_event(const std::string& log_name, const std::string& level, const std::string& message,
                          const std::optional<json>& details);
// For writers that carry on whatever happens (watchers, scans): a failed
// write goes to standard error as "Logging error: <cause>".
void log_or_report(const std::string& log_name, const std::string& level, const std::string& message);
void log_or_report(const std::string& log_name, Level level, const std::string& message);

// Lines for the per-name logs, written like log_provider_event but with one
// open of each log per flush: for a writer of many lines in a row. Lines keep
// their order within each log; write failures are dropped, as the store does.
class LogBatch {
public:
    LogBatch() = default;
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
    ~LogBatch() { flush(); }
    void add(const std::string& log_name, const std::string& level, const std::string& message);
    void flush();
    std::size_t size() const { return lines_.size(); }

private:
    struct Line {
        std::string log_name, text;
    };
    std::vector<Line> lines_;
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR": how a level is written in logs.
const char* level_text(Level level);

// Reads a log back, newest first. A line that is not one of our entries is
// given to `convert` (the tool's own records, which its provider knows);
// "app" lines are converted here.
using LineConverter = std::optional<LogEntry> (*)(std::string_view line);
Result<std::vector<LogEntry>> read_provider_logs(const std::string& log_name, std::optional<std::uint64_t> max_lines,
                                                 LineConverter convert = nullptr);

// One log line (newline included) of an entry without details, as
// dump_compact writes the entry.
std::string entry_line(const std::string& timestamp, const std::string& level, const std::string& log_name,
                       const std::string& message);

// Exposed for tests: conversion of one line that is not a LogEntry.
std::optional<LogEntry> convert_app_line(std::string_view line);

inline constexpr std::uint64_t kRotateBytes = 10ull * 1024 * 1024;

}  // namespace korvel::logging
