#pragma once

#include <string>
#include <string_view>

namespace korvel::strict_record {

// A JSON text the library has accepted, written as dumping its parsed
// value would write it: no white space, the members of every object in
// byte order of their keys (a repeated key keeps its last value), strings
// and numbers in the library's own forms. Only the keys' places of the
// objects being written are held, never a tree; an object's members are
// found by reading past them once more, so an object nested k deep is read
// k + 1 times (the reader bounds k).
std::string sorted_text(std::string_view text);

}  // namespace korvel::strict_record
