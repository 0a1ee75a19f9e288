#pragma once
// The page's body font stack, resolved once by the shell. WebKit looks each
// family of a stack up in fontconfig per weight and size until one is
// installed; with a system font stack whose first entries exist on no Linux
// system, that costs the first screen a hundred or more lookups. The shell
// finds the family the stack would end on and names it for the first entry,
// so the lookups stop there.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell {

// The families of the first `font-family` declaration of the first `body`
// rule in the page's inline styles, unquoted, in order; empty when there is
// none. Reads at most the first 64 KiB.
std::vector<std::string> body_font_stack(std::string_view html);

// `installed(family)` answers the family the system would use for a family
// name, or empty when it has none of that name (generic names answer their
// default). The first family of `stack` that has one, or empty.
std::string first_available_family(const std::vector<std::string>& stack,
                                   const std::function<std::string(const std::string&)>& installed);

// @font-face rules naming the local family `local` `alias`, for every weight,
// upright and italic; empty when either is empty or they are the same name.
std::string font_alias_rules(std::string_view alias, std::string_view local);

}  // namespace korvel::shell
