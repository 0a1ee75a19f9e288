#pragma once
#include <string>
#include <string_view>

namespace korvel {

bool is_valid_utf8(std::string_view s);

// Text with each maximal invalid subsequence replaced by one U+FFFD, the
// substitution rule of the Unicode standard.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace korvel
