#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

bool is_valid_utf8(std::string_view s);

// Text with each maximal invalid subsequence replaced by one U+FFFD, the
// substitution rule of the Unicode standard.
std::string to_valid_utf8(std::string_view bytes);

// Length in bytes of the Unicode White_Space character at s[i], or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
// Leading and trailing Unicode white space removed; a view into `s`.
std::string_view trim_unicode(std::string_view s);

}  // namespace korvel
