#include "error.hpp"

#include <cstring>

namespace korvel {

std::string errno_text(int code) {
    std::string text = std::strerror(code);
    text += " (os error " + std::to_string(code) + ")";
    return text;
}

}  // namespace korvel
