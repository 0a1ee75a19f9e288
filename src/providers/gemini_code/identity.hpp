#pragma once
// Gemini Code names a project only by the SHA-256 of its absolute path (the
// project hash). The working directory of a session is found again by
// hashing the paths the session itself mentions, and their ancestors, until
// one matches.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "providers/gemini_code/chat_file.hpp"

namespace korvel::providers::gemini_code {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The path-like words of lines that mention "/Users/", "/home/" or "C:\";
// only the text after a line's first "---" counts. Words are kept as they
// stand (punctuation attached, duplicates kept).
std::vector<std::string> extract_candidate_paths_from_content(std::string_view content);
// The same, one candidate at a time, until `visit` returns true.
bool visit_candidate_paths(std::string_view content, const std::function<bool(std::string_view)>& visit);

// The parent of a path text with "/" as the only separator; nothing for
// "/", the empty text and a text of separators only.
std::optional<std::string_view> parent_text(std::string_view path);

// The path, or its nearest ancestor, whose hash is `project_hash`. "/" and
// the empty text are never hashed.
std::optional<std::string> find_matching_path(std::string_view path, std::string_view project_hash);

// The candidates of one message in order (its tool-call paths, then its
// thoughts' descriptions, then its content), until `visit` returns true.
bool visit_message_candidates(const GeminiMessage& message, const std::function<bool(std::string_view)>& visit);

// The first candidate of the messages in order that matches.
std::optional<std::string> infer_cwd_from_session(const GeminiSession& session, std::string_view project_hash);

// The last path component ("Could not extract project name from path").
Result<std::string> get_project_name_from_path(std::string_view path);

// "gemini-" and the hash's first eight characters (fewer when it is shorter).
std::string fallback_project_name(std::string_view project_hash);

}  // namespace korvel::providers::gemini_code
