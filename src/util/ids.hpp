#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvel::ids {

// A new random version-4 UUID in lower-case hyphenated text.
std::string new_uuid_v4();

// A UUID in any usual spelling (braces, "urn:uuid:", no hyphens, upper
// case) as lower-case hyphenated text; nothing when it is not one.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace korvel::ids
