#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace korvel {

std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Other: return "other";
        case ErrorCode::InvalidInput: return "invalid input";
        case ErrorCode::NotFound: return "not found";
        case ErrorCode::Io: return "I/O";
        case ErrorCode::Busy: return "busy";
        case ErrorCode::Constraint: return "constraint";
        case ErrorCode::AlreadyExists: return "already exists";
        case ErrorCode::Network: return "network";
        case ErrorCode::Timeout: return "timeout";
        case ErrorCode::Limit: return "limit";
        case ErrorCode::Unavailable: return "unavailable";
        case ErrorCode::NoSpace: return "no space";
    }
    return "other";
}

std::string errno_text(int code) {
    std::string text = std::strerror(code);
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
        default: return ErrorCode::Io;
    }
}

}  // namespace korvel
