#pragma once
// A fallible result whose error is a human-readable message plus a kind, so
// callers can tell a transient failure from a permanent one without reading
// the text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvel {

enum class ErrorCode {
    Other,
    InvalidInput,  // the caller's input cannot be used
    NotFound,
    Io,            // a file or device failed
    Busy,          // a lock or the database was busy; retrying may succeed
    Constraint,    // a database constraint refused the write
    AlreadyExists, // a unique key is taken
    Network,       // the connection failed or broke
    Timeout,
    Limit,         // a size, depth, time or count bound was reached
    Unavailable,   // the service or resource is not set up
    NoSpace,       // the disk (or the user's quota) is full; a later write may work
};

struct Error {
    std::string message;
    ErrorCode code = ErrorCode::Other;
};

inline Error err(std::string message) { return Error{std::move(message), ErrorCode::Other}; }
inline Error err(ErrorCode code, std::string message) { return Error{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    ErrorCode code() const { return std::get<1>(v_).code; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return e_->message; }
    ErrorCode code() const { return e_->code; }
    Error take_error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

// The text of errno-style failures, like the system describes them.
std::string errno_text(int code);
// The kind of an errno value (ENOENT: NotFound, EAGAIN: Busy, ...).
ErrorCode errno_code(int code);
// Both: the errno's kind and its text.
inline Error errno_error(int code) { return err(errno_code(code), errno_text(code)); }

}  // namespace korvel

// Returns the error of a failed Result/Status from the enclosing function.
#define KORVEL_TRY(expr)                                                        \
    do {                                                                        \
        if (auto&& korvel_try_r_ = (expr); !korvel_try_r_)                      \
            return std::move(korvel_try_r_).take_error();                       \
    } while (0)

// Assigns the value of a successful Result to the declared `lhs`, or
// returns its error from the enclosing function.
#define KORVEL_TRY_ASSIGN(lhs, expr)                                            \
    do {                                                                        \
        auto korvel_try_v_ = (expr);                                            \
        if (!korvel_try_v_) return std::move(korvel_try_v_).take_error();       \
        lhs = std::move(korvel_try_v_).value();                                 \
    } while (0)
