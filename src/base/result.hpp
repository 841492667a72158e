// Failures as values. An operation that can fail returns a Result; only a broken invariant aborts.
#pragma once

#include <cerrno>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace base {

struct Error {
    std::string text;       ///< What a log record or a client is told.
    std::error_code cause;  ///< The operating system's error behind it, if any.
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Converts to a Result of any type.
using Failure = std::unexpected<Error>;

/// Success, for `co_return ok;` (a coroutine cannot return `{}`).
inline const Result<> ok{};

inline Failure fail(Error error) {
    return Failure{std::move(error)};
}

inline Failure fail(std::string text) {
    return fail(Error{std::move(text), {}});
}

inline Failure fail(std::error_code cause) {
    return fail(Error{cause.message(), cause});
}

template <class First, class... Rest>
Failure fail(fmt::format_string<First, Rest...> text, First&& first, Rest&&... rest) {
    return fail(fmt::format(text, std::forward<First>(first), std::forward<Rest>(rest)...));
}

/// `errno` for coroutines: the optimiser may keep its address across a `co_await`, after which the task can be on
/// another thread.
[[gnu::noinline]] int last_errno();

/// The failure of the system call that has just returned.
inline Failure fail_errno(int number = last_errno()) {
    return fail(std::error_code{number, std::generic_category()});
}

/// Ends the process over a broken invariant. No outside input may lead here.
[[noreturn]] void panic(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    auto format(const base::Error& error, format_context& out) const {
        return formatter<std::string_view>::format(error.text, out);
    }
};
