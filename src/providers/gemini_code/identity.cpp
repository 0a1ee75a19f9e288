/*
 * Finds the directory behind a project hash by trying the paths a session mentions. Message fields
 * and text lines are turned into candidates, each handed to a callback that can stop the search;
 * the callback used for a session hashes the candidate and then its ancestors until one equals the
 * project hash. Candidates and parents are views into the caller's text, so only a match is
 * copied. When nothing matches, a short name can still be made from the hash itself.
 */
#include "providers/gemini_code/identity.hpp"

#include <nlohmann/json.hpp>

#include "util/digest.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::gemini_code {

namespace {

bool mentions_user_path(std::string_view line) {
    return line.find("/Users/") != std::string_view::npos || line.find("/home/") != std::string_view::npos ||
           line.find("C:\\") != std::string_view::npos;
}

// The byte length of a character, from its first byte: 0xC3 gives 2, 0xE2 gives 3. A byte that
// cannot start a character counts as 1, so a caller stepping through damaged text still moves on.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The word must not be empty, as its first byte is read at once; the splitting loop below passes
// only words with at least one byte.
bool is_candidate(std::string_view word) {
    if (word.front() == '/') return true;
    // Four bytes is the least for a drive path, so "C:\" alone is refused and "C:\x" passes.
    if (word.size() < 4) return false;
    // Any first character, then ":" and a backslash.
    std::size_t first = utf8_length(static_cast<unsigned char>(word[0]));
    // The size is compared first, which keeps both index reads in range when the first character
    // takes several bytes.
    return word.size() >= first + 2 && word[first] == ':' && word[first + 1] == '\\';
}

// Drops trailing separators and "." components that follow a separator.
std::string_view trim_tail(std::string_view s) {
    // Repeats because one removal can expose another: "/a/b/./" becomes "/a/b/.", then "/a/b/",
    // then "/a/b". A lone "/" stays, and so does a final "..", since its last dot does not follow
    // a separator.
    for (;;) {
        if (s.size() > 1 && s.back() == '/') {
            s.remove_suffix(1);
        } else if (s.size() >= 2 && s.back() == '.' && s[s.size() - 2] == '/') {
            s.remove_suffix(1);
        } else {
            return s;
        }
    }
}

}  // namespace

std::string sha256_hex(std::string_view text) { return digest::sha256_hex(text); }

bool visit_candidate_paths(std::string_view content, const std::function<bool(std::string_view)>& visit) {
    std::size_t pos = 0;
    while (pos <= content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // After the last line the position goes one past the end, which is what ends the loop; the
        // end itself would still pass the loop's test and give one more, empty line.
        pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Tested on the whole line before the cut below, so a path in front of the dashes still
        // lets the words after them count.
        if (!mentions_user_path(line)) continue;
        if (auto dash = line.find("---"); dash != std::string_view::npos) line.remove_prefix(dash + 3);
        std::size_t i = 0;
        while (i < line.size()) {
            // The result is the width of the space in bytes, or 0 when there is none here, so wide
            // Unicode spaces are skipped whole.
            if (std::size_t n = unicode_space_at(line, i)) {
                i += n;
                continue;
            }
            std::size_t start = i;
            while (i < line.size() && !unicode_space_at(line, i)) ++i;
            std::string_view word = line.substr(start, i - start);
            // The word itself need not lie under a user directory: on a line that mentions /home/,
            // "/etc/hosts" is offered too.
            if (is_candidate(word) && visit(word)) return true;
        }
    }
    return false;
}

std::vector<std::string> extract_candidate_paths_from_content(std::string_view content) {
    std::vector<std::string> out;
    visit_candidate_paths(content, [&](std::string_view w) {
        out.emplace_back(w);
        return false;
    });
    return out;
}

// "/a/b" gives "/a", "/a" gives "/", and the single relative component "a" gives the empty text.
// The result is a view into the given path and lives no longer than it.
std::optional<std::string_view> parent_text(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string_view s = trim_tail(path);
    if (s.find_first_not_of('/') == std::string_view::npos) return std::nullopt;  // the root
    std::size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return std::string_view();  // one relative component
    std::string_view parent = trim_tail(s.substr(0, slash + 1));
    return parent;
}

// For /home/ann/app/src/x.c the file is hashed first, then /home/ann/app/src, then /home/ann/app,
// so the deepest match wins. Each parent is shorter than the text before it, and the root and the
// empty text have none, which ends the loop.
std::optional<std::string> find_matching_path(std::string_view path, std::string_view project_hash) {
    std::string_view current = path;
    for (;;) {
        if (!current.empty() && current != "/" && current != "\\" && sha256_hex(current) == project_hash)
            return std::string(current);
        auto parent = parent_text(current);
        if (!parent || *parent == current) return std::nullopt;
        current = *parent;
    }
}

// Paths in tool arguments are offered whole, without the word splitting and path test that
// thoughts and content go through, so they may be relative or contain spaces. Arguments that are
// not an object, and values of another type, are passed over.
bool visit_message_candidates(const GeminiMessage& m, const std::function<bool(std::string_view)>& visit) {
    if (m.toolCalls) {
        for (const auto& c : *m.toolCalls) {
            if (!c.args || !c.args->is_object()) continue;
            const json& a = *c.args;
            if (auto it = a.find("absolute_path"); it != a.end() && it->is_string() && visit(it->get_ref<const std::string&>()))
                return true;
            if (auto it = a.find("paths"); it != a.end() && it->is_array())
                for (const auto& p : *it)
                    if (p.is_string() && visit(p.get_ref<const std::string&>())) return true;
            if (auto it = a.find("path"); it != a.end() && it->is_string() && visit(it->get_ref<const std::string&>()))
                return true;
        }
    }
    if (m.thoughts)
        for (const auto& t : *m.thoughts)
            if (visit_candidate_paths(t.description, visit)) return true;
    return visit_candidate_paths(m.content, visit);
}

std::optional<std::string> infer_cwd_from_session(const GeminiSession& session, std::string_view project_hash) {
    std::optional<std::string> found;
    // Returning true on a match stops the visiting at once, so no later candidate can overwrite
    // the result.
    auto test = [&](std::string_view candidate) {
        found = find_matching_path(candidate, project_hash);
        return found.has_value();
    };
    for (const auto& m : session.messages)
        if (visit_message_candidates(m, test)) return found;
    return std::nullopt;
}

Result<std::string> get_project_name_from_path(std::string_view path) {
    auto name = last_component(path);
    if (!name) return err("Could not extract project name from path");
    return std::move(*name);
}

// Counts characters, not bytes, so a multi-byte character is not split: "0123456789ab" gives
// "gemini-01234567". A text that ends inside a character can push the end past its size, hence the
// clamp.
std::string fallback_project_name(std::string_view project_hash) {
    std::size_t end = 0;
    for (int chars = 0; chars < 8 && end < project_hash.size(); ++chars)
        end += utf8_length(static_cast<unsigned char>(project_hash[end]));
    return "gemini-" + std::string(project_hash.substr(0, std::min(end, project_hash.size())));
}

}  // namespace korvel::providers::gemini_code
