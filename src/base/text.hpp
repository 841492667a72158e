// Text is UTF-8 in a std::string. Nothing here cuts inside a character, and everything here accepts
// bytes that are not UTF-8. "White space" and "control character" have their Unicode meanings.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base {

bool is_utf8(std::string_view text);
/// Fails with the position of the first byte that is not UTF-8.
Result<> check_utf8(std::string_view text);
/// Puts U+FFFD in place of what is not UTF-8.
std::string to_utf8_lossy(std::string_view text);
/// The longest beginning of at most `max_bytes` that ends between two characters.
std::string_view truncate(std::string_view text, std::size_t max_bytes);
/// The characters one by one; a byte that is not UTF-8 counts as one.
std::vector<std::string_view> characters(std::string_view text);

bool has_white_space(std::string_view text);
bool has_control_character(std::string_view text);
/// Whether it holds nothing but the letters and digits of ASCII, and the characters of `punctuation`.
bool is_alphanumeric_or(std::string_view text, std::string_view punctuation);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

/// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
/// What lies before and after the first separator.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator);
/// The non-empty pieces between white space.
std::vector<std::string_view> words(std::string_view text);
/// Lines without their "\n" or "\r\n"; a final line end starts no further line.
std::vector<std::string_view> lines(std::string_view text);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);

/// Writes control characters and bytes that are not UTF-8 as backslash escapes.
std::string escape_controls(std::string_view text);
/// The text between double quotes, with quotes and backslashes escaped as well.
std::string in_quotes(std::string_view text);
/// Each text in quotes, as in `["a", "b"]`.
std::string quoted_list(const std::vector<std::string_view>& texts);

/// A decimal number with an optional sign and nothing else; nothing when it does not fit T.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The same number as a T; nothing when it does not fit.
template <std::integral T>
std::optional<T> narrow(std::integral auto value) {
    if (!std::in_range<T>(value)) return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace base
