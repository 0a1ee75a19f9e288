/*
 * Turns errno values into the text and the kind that errno_error joins into one Error.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace korvel {

std::string errno_text(int code) {
    std::string text = std::strerror(code);
    // On Linux, ENOENT gives "No such file or directory (os error 2)".
    text += " (os error " + std::to_string(code) + ")";
    return text;
}

ErrorCode errno_code(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return ErrorCode::NotFound;
        case EAGAIN:
        case EBUSY:
        case EINTR: return ErrorCode::Busy;
        case EEXIST: return ErrorCode::AlreadyExists;
        case ETIMEDOUT: return ErrorCode::Timeout;
        case EINVAL:
        case EISDIR:
        case ENAMETOOLONG:
        case ELOOP: return ErrorCode::InvalidInput;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EFBIG: return ErrorCode::Limit;
        case ENOSPC:
        case EDQUOT: return ErrorCode::NoSpace;
        // Any errno not listed, EACCES and EROFS included, becomes Io, so only the text tells
        // these apart.
        default: return ErrorCode::Io;
    }
}

}  // namespace korvel
