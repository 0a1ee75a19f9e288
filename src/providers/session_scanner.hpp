#pragma once
// The history scan: every past session one provider left on disk, as one
// SessionInfo record each. Claude Code and Codex files are read in place
// (head and tail only); Copilot sessions go through their snapshots.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "providers/session_file_facts.hpp"
#include "session_info.hpp"
#include "util/line_reader.hpp"
#include "util/timestamp.hpp"

namespace korvel::logging {
class LogBatch;
}

namespace korvel::providers::session_scanner {

namespace fs = std::filesystem;
using database::UtcTime;

using ::korvel::SessionInfo;

// All twelve keys in declaration order; absent values are null, times end in "Z".
ojson to_json(const SessionInfo& s);

// The lines of `text` that hold more than Unicode white space, unchanged,
// without their line endings ("\n", or "\r\n").
std::vector<std::string_view> non_empty_lines(std::string_view text);
bool is_blank(std::string_view line);

struct Timing {
    std::optional<UtcTime> start, end;
    std::optional<std::int64_t> duration_ms;
    std::size_t skipped = 0;  // lines longer than the bound, passed over
};
// The first line with a parsable "timestamp" of a JSONL file gives the
// start, the latest such time of any line the end ("Failed to read snapshot
// file: <cause>"). A requested `stop` ends the read with a failure.
Result<Timing> extract_timing_from_jsonl(const fs::path& path, std::stop_token stop = {});
Timing timing_of(std::optional<UtcTime> start, std::optional<UtcTime> end);

// What a scan needs of a long JSONL file, read from its two ends only.
struct EdgeLines {
    std::uint64_t size = 0;  // length when opened
    std::int64_t mtime_ns = 0;  // and the rest of the file's stamp then
    std::uint64_t dev = 0, ino = 0;
    std::optional<std::string> first, last;  // first and last non-empty line
    std::size_t skipped = 0;  // lines longer than the bound, passed over
    // With read_edges_and_facts: what read_session_file_facts finds, when
    // the reads for it all succeeded.
    std::optional<db_helpers::HandedFacts> facts;
};
// Called with each of the first lines (empty ones included) until it
// returns false or `head_lines` were given.
using LineVisitor = std::function<bool(std::string_view line)>;
// Most lines fit a page or two: small reads, so a scan reads little more
// than the lines it needs; the backward reads double while no line ends.
inline constexpr std::size_t kEdgeChunk = 4 * 1024;
// Gives the same lines as splitting the whole text would, less those longer
// than `max_line` (neither visited nor counted). Only the lines looked at are
// checked to be UTF-8. A requested `stop` ends the reads with a failure
// (lines::kStoppedText), also inside a long line.
Result<EdgeLines> read_edge_lines(const fs::path& path, std::size_t head_lines = 0, const LineVisitor& visit = {},
                                  std::size_t chunk = kEdgeChunk, std::size_t max_line = lines::kMaxLineBytes,
                                  std::stop_token stop = {});
// The same, and in the same reads the facts recording takes of the file for
// `provider`: the file's edges are read once for both. A file the scan in
// progress was told (`recorded`) is recorded as it is now gets no facts.
Result<EdgeLines> read_edges_and_facts(const fs::path& path, const std::string& provider, std::size_t head_lines = 0,
                                       const LineVisitor& visit = {}, std::size_t chunk = kEdgeChunk,
                                       std::size_t max_line = lines::kMaxLineBytes,
                                       const db_helpers::RecordedFiles* recorded = nullptr, std::stop_token stop = {});

// The stamp of a file read (what it holds is the caller's to fill in), when
// the file was last written long enough before the read that a write still
// to come would change the stamp; else none, and the file is read again.
std::optional<db_helpers::ScannedFile> settled_stamp(const EdgeLines& read);

// Where one history scan writes its lines: collected and written with one
// open of the provider's log per few hundred lines, not one per session;
// the rest when the scan ends. It also carries the files the import has
// recorded as they are, which the scan need not read for recording, and the
// stop that ends the scan when the program closes: a scan asks stopped()
// between files and hands stop() to its reads; and what the last scan took
// from each file, which a scan gives again for a file that kept its stamp.
class ScanLog {
public:
    explicit ScanLog(std::string provider, const db_helpers::RecordedFiles* recorded = nullptr,
                     std::stop_token stop = {}, const db_helpers::ScannedFiles* scanned = nullptr);
    ScanLog(const ScanLog&) = delete;
    ScanLog& operator=(const ScanLog&) = delete;
    ~ScanLog();
    void line(const char* level, const std::string& message);
    // A session that did not parse: "Failed to parse <what> <where>: <cause>"
    // (WARN), and false, so the scan skips it.
    bool parsed(const Result<SessionInfo>& s, const std::string& what, const std::string& where);
    // The scan's last line: "📊 Found <n> <what> sessions".
    void found(std::size_t n, const std::string& what);
    const db_helpers::RecordedFiles* recorded() const { return recorded_; }
    // The last scan's row of `file` while the file (links followed) is the
    // regular file of the size, modification time, device and inode it had
    // then; else null, and the file is read. Only looks at the file's
    // metadata; safe to call from several threads.
    const db_helpers::ScannedFile* unchanged(const fs::path& file) const;
    const std::stop_token& stop() const { return stop_; }
    bool stopped() const { return stop_.stop_requested(); }

private:
    std::string provider_;
    const db_helpers::RecordedFiles* recorded_ = nullptr;
    std::stop_token stop_;
    const db_helpers::ScannedFiles* scanned_ = nullptr;
    std::unique_ptr<logging::LogBatch> batch_;
};

// The per-provider scans are in each provider's history.hpp; they take the
// expanded, existing base path. The dispatch by provider id is the history
// import's (history_import.hpp).

// The entry names of a directory in listing order ("." and ".." left out).
Result<std::vector<std::string>> list_directory(const fs::path& dir);
// The file name as text, or "unknown.jsonl" when it is not UTF-8.
std::string file_name_text(const fs::path& p);
// A text member of a JSON line: missing or null is absent, another type fails the line.
Result<std::optional<std::string>> text_member(const json& obj, const char* key);

}  // namespace korvel::providers::session_scanner
