// The small shapes from which the payloads of many cells are made.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::network::protocol::transport::cell {

inline constexpr std::string_view nul{"\0", 1};

/// The first byte of most answers.
inline constexpr std::uint8_t refused = 0;
inline constexpr std::uint8_t accepted = 1;

/// Every field with a NUL behind it.
Bytes terminated(std::initializer_list<std::string_view> fields);
/// The fields between NULs; a final NUL starts no further field.
std::vector<std::string_view> split_fields(std::string_view text);
/// The text before the first NUL, or all of it.
std::string_view first_field(std::string_view text);

/// The text that follows the status byte, if any.
std::optional<std::string> refusal_reason(ByteView answer);
/// For the log, such as "[7, 0, 1]". A long list is cut short.
std::string byte_list(ByteView payload);

Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace zolvcore::network::protocol::transport::cell
