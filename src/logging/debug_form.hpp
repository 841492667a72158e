// How log records show a value that may be absent: `Some(9050)`, `Some("alice")` or `None`.
#pragma once

#include <concepts>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace logging {

template <std::integral T>
std::string debug_form(const std::optional<T>& number) {
    return number ? fmt::format("Some({})", *number) : "None";
}

inline std::string debug_form(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", base::in_quotes(*text)) : "None";
}

}  // namespace logging
