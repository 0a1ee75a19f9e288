#pragma once
// One request line of the headless host: {"id": ..., "cmd": "...", "args": {...}}.
// Reading and checking are here, apart from the host, so they can be tested
// and fuzzed on their own.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "json/json_util.hpp"
#include "util/file_io.hpp"

namespace korvel::commands {

// The longest request line read. Requests are settings records, SQL with
// its parameters and short command arguments, a few kilobytes at most; the
// bound keeps a writer that never sends a newline from growing the buffer
// (and the value parsed from it, several times larger) without end.
inline constexpr std::size_t kMaxRequestLine = file_io::kMaxLineBytes;

struct RequestLine {
    enum class Kind { Blank, Request, Invalid };
    Kind kind = Kind::Blank;
    ojson id;          // null when the line names none
    std::string cmd;   // Request only
    ojson args = ojson::object();
    std::string error;  // Invalid only: the whole answer text
};

// Blank (only spaces, tabs and carriage returns), a request, or the answer
// to give for a line that is none.
RequestLine parse_request_line(std::string_view line);

enum class LineRead { Line, TooLong, End };

// Reads one line ("\n" removed; a last line without one counts) of at most
// `max` bytes. A longer line is read to its end and dropped: TooLong.
LineRead read_request_line(std::istream& in, std::string& out, std::size_t max = kMaxRequestLine);

// The answer text for a line refused as too long.
std::string line_too_long_text(std::size_t max = kMaxRequestLine);

}  // namespace korvel::commands
