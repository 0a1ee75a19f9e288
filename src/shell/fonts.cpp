/*
 * Finds the font a page's body text would end up in and writes CSS that gives that font a second
 * name. body_font_stack cuts the family list out of the page's inline styles,
 * first_available_family asks a callback about the names in turn until one answers, and
 * font_alias_rules turns a pair of names into @font-face text. The functions share no state, so a
 * caller carries each result to the next step.
 */
#include "shell/fonts.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::shell {

namespace {

constexpr std::size_t kMaxScan = 64 * 1024;
constexpr std::size_t kMaxFamilies = 32;

// Lowers byte by byte, so the result is as long as `s` and an offset found in it fits the original
// text too; body_font_stack relies on that.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The text of a quoted CSS string without its quotes and escapes.
std::string unquote(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The backslash goes and the character after it stays, so a\"b gives a"b; a lone backslash
        // at the end is kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

// A CSS string holding `s`: quotes, backslashes and line ends escaped.
std::string css_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n' || c == '\r' || c == '\f') out += "\\a ";
        else out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> body_font_stack(std::string_view html) {
    html = html.substr(0, std::min(html.size(), kMaxScan));
    const std::string low = lower(html);
    for (std::size_t style = low.find("<style"); style != std::string::npos; style = low.find("<style", style + 6)) {
        const std::size_t open = low.find('>', style);
        if (open == std::string::npos) break;
        // Without a closing tag the block runs to the end of the scanned text, so a style cut off
        // by kMaxScan is still searched.
        const std::size_t close = std::min(low.find("</style", open), low.size());
        std::string_view css(low.data() + open + 1, close - open - 1);
        for (std::size_t at = css.find("body"); at != std::string_view::npos; at = css.find("body", at + 4)) {
            // "body" as a selector of its own, not part of another name.
            const bool starts = at == 0 || std::string_view(" \t\r\n,}").find(css[at - 1]) != std::string_view::npos;
            std::size_t after = at + 4;
            while (after < css.size() && std::isspace(static_cast<unsigned char>(css[after]))) ++after;
            // "body {" and "body, p {" pass; "body.dark {", "body p {" and "tbody {" do not.
            if (!starts || after >= css.size() || (css[after] != '{' && css[after] != ',')) continue;
            const std::size_t brace = css.find('{', at);
            const std::size_t end = css.find('}', brace);
            if (brace == std::string_view::npos || end == std::string_view::npos) break;
            std::string_view block = css.substr(brace + 1, end - brace - 1);
            const std::size_t decl = block.find("font-family");
            // A body rule without a font-family does not end the search; the next one is tried.
            if (decl == std::string_view::npos) continue;
            const std::size_t colon = block.find(':', decl);
            if (colon == std::string_view::npos) continue;
            std::size_t stop = block.find_first_of(";}", colon);
            if (stop == std::string_view::npos) stop = block.size();
            // Cut from the original text: family names keep their case.
            const std::size_t base = open + 1 + brace + 1;
            // `css` starts at open + 1 of the page and `block` at brace + 1 of `css`, so base +
            // colon is the colon's place in `html`.
            std::string_view value = html.substr(base + colon + 1, stop - colon - 1);
            std::vector<std::string> out;
            std::size_t from = 0;
            char quote = 0;
            // Runs one step past the last character, so the end of the value closes the last name
            // as a comma would. A comma inside quotes does not split: "A, B", C gives two names.
            for (std::size_t i = 0; i <= value.size() && out.size() < kMaxFamilies; ++i) {
                if (i < value.size() && quote) {
                    if (value[i] == '\\') ++i;
                    else if (value[i] == quote) quote = 0;
                    continue;
                }
                if (i < value.size() && (value[i] == '"' || value[i] == '\'')) {
                    quote = value[i];
                    continue;
                }
                if (i == value.size() || value[i] == ',') {
                    std::string name = unquote(trim(value.substr(from, i - from)));
                    if (!name.empty()) out.push_back(std::move(name));
                    from = i + 1;
                }
            }
            return out;
        }
        style = close;
    }
    return {};
}

// Returns the callback's answer, which may differ from the name it was asked about.
std::string first_available_family(const std::vector<std::string>& stack,
                                   const std::function<std::string(const std::string&)>& installed) {
    for (const auto& family : stack)
        if (std::string found = installed(family); !found.empty()) return found;
    return {};
}

std::string font_alias_rules(std::string_view alias, std::string_view local) {
    // Compared without case, so "arial" for "Arial" yields no rules.
    if (alias.empty() || local.empty() || lower(alias) == lower(local)) return {};
    std::string rules;
    for (const char* style : {"normal", "italic"})
        rules += "@font-face { font-family: " + css_string(alias) + "; src: local(" + css_string(local) +
                 "); font-weight: 1 1000; font-style: " + style + "; }\n";
    return rules;
}

}  // namespace korvel::shell
