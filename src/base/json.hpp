// Reading and writing JSON without exceptions. A source file that looks into a value includes <nlohmann/json.hpp>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/text.hpp"

namespace base {

using Json = nlohmann::json;                 ///< Objects keep their keys sorted.
using OrderedJson = nlohmann::ordered_json;  ///< Objects keep their keys as inserted.

/// Refuses more than 128 levels or 64 MiB. The error says where the text went wrong but quotes none of it, so it
/// can be logged even when the text holds a secret.
Result<Json> parse_json(std::string_view text);

/// Compact and two-space forms. Bytes that are not UTF-8 are written as U+FFFD.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);
std::string to_pretty_json_text(const Json& value);

/// The value under `key`; null when there is no such key or `object` is not an object.
const Json* find_member(const Json& object, std::string_view key);

/// The value of a whole number that fits 64 signed bits.
std::optional<std::int64_t> as_integer(const Json& value);

/// These yield nothing when the member is absent, of another kind or out of range.
std::optional<std::string> text_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);

template <std::integral T>
std::optional<T> integer_member(const Json& object, std::string_view key) {
    const Json* member = find_member(object, key);
    const auto value = member ? as_integer(*member) : std::nullopt;
    return value ? narrow<T>(*value) : std::nullopt;
}

/// The texts of a list, whose other elements are skipped. Nothing unless there is a list.
std::optional<std::vector<std::string>> texts_in(const Json* list);

}  // namespace base
