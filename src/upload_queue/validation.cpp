/*
 * Two independent checks on a session transcript, with no shared state. One resolves a path on
 * disk and tests the resolved form for location and size, so a caller goes on with the path it
 * returns; failure is an InvalidInput error. The other walks text line by line until one line
 * settles the question; failure is a reason string built from the counts kept on the way.
 */
#include "upload_queue/validation.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "json/json_util.hpp"
#include "logging.hpp"
#include "providers/catalog.hpp"
#include "util/paths.hpp"

namespace korvel::upload_queue::validation {
namespace {

namespace fs = std::filesystem;

Error invalid(const std::string& text) { return err(ErrorCode::InvalidInput, "Validation error: " + text); }

bool is_space_only(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

// Whole components: ~/.claudex is not under ~/.claude.
bool is_under(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        // Running out of `p` first means it lies above the root, so it fails; a path equal to the
        // root passes.
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

std::string preview(std::string_view line) {
    if (line.size() <= 100) return std::string(line);
    // Steps back over UTF-8 continuation bytes so no character is split: with a three-byte
    // character starting at byte 99, line[100] is a continuation byte, so the cut moves to 99 and
    // the whole character is dropped.
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut));
}

}  // namespace

Result<ValidatedFile> validate_session_file(const std::string& path) {
    const fs::path given(path);
    // Must come before resolving, since the canonical path has no '..' left to find. Whole
    // components are compared, so a name like a..b passes.
    for (const auto& part : given)
        if (part == "..") return invalid("Path contains '..' component: " + path);
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (ec) return invalid("Failed to resolve path '" + path + "': " + ec.message());
    auto home = config::home_dir();
    if (!home) return invalid("Could not find home directory");
    std::vector<fs::path> roots = {*home / ".korvel"};
    for (const auto& p : providers::provider_catalog())
        if (auto root = providers::upload_root(p, *home)) roots.push_back(std::move(*root));
    bool inside = false;
    for (const auto& r : roots) inside = inside || is_under(canonical, r);
    if (!inside) return invalid("Path is outside allowed directories: " + canonical.string());
    auto status = fs::status(canonical, ec);
    if (ec) return invalid("Failed to get file metadata for '" + canonical.string() + "': " + ec.message());
    std::uint64_t size = 0;
    if (fs::is_regular_file(status)) {
        size = fs::file_size(canonical, ec);
        if (ec) return invalid("Failed to get file metadata for '" + canonical.string() + "': " + ec.message());
    }
    // The limit is inclusive: 104857600 bytes pass, one more fails.
    if (size > kMaxSessionBytes)
        return invalid("File size (" + std::to_string(size) + " bytes) exceeds maximum allowed size (" +
                       std::to_string(kMaxSessionBytes) + " bytes): " + canonical.string());
    return ValidatedFile{std::move(canonical), size};
}

TimestampCheck validate_jsonl_timestamps(std::string_view text, std::string_view name, std::size_t max_line) {
    // One pass, no list of the lines: a text of many short lines costs no
    // more than its own bytes.
    std::size_t count = 0, parse_errors = 0;
    bool found = false;
    const std::size_t too_long = lines::for_each_line(
        text,
        [&](const lines::Line& l) {
            std::string_view line = l.text;
            if (l.ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (is_space_only(line)) return true;
            // Blank lines have already returned, so `i` and the logged number count non-blank
            // lines.
            const std::size_t i = count++;
            auto v = parse_json_lenient(line);
            if (!v) {
                ++parse_errors;
                if (i < 3)
                    (void)logging::log_provider_event("upload-queue", "WARN",
                                                      "  Line " + std::to_string(i + 1) +
                                                          " failed to parse as JSON: " + preview(line));
                return true;
            }
            // The key's presence is enough, whatever its value: {"timestamp":null} counts.
            found = v->is_object() && v->contains("timestamp");
            return !found;
        },
        max_line);
    if (too_long)
        (void)logging::log_provider_event("upload-queue", "WARN", lines::skipped_lines_text(name, too_long, max_line));
    if (found) return {true, {}};
    // Over-long lines join both totals so the reason adds up. With two parsed lines lacking the
    // key, one broken and one too long, count goes from 3 to 4 and parse_errors from 1 to 2,
    // giving "4 lines (2 valid JSON entries)".
    count += too_long;
    parse_errors += too_long;
    if (count == 0) return {false, "File is empty or contains only whitespace"};
    if (parse_errors < count)
        return {false, "No timestamp field found in any of " + std::to_string(count) + " lines (" +
                           std::to_string(count - parse_errors) + " valid JSON entries)"};
    return {false, "No valid JSON lines found (" + std::to_string(parse_errors) + " parse errors)"};
}

}  // namespace korvel::upload_queue::validation
