// Byte strings, and the one bounds-checked cursor through which outside bytes are read.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;

/// The largest message, file or document that the agent takes from anyone.
inline constexpr std::size_t max_message_size = std::size_t{64} << 20;

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The same bytes as text. They need not be UTF-8.
inline std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes to_bytes(ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

inline Bytes to_bytes(std::string_view text) {
    return to_bytes(bytes_of(text));
}

/// Lowercase, two digits a byte.
std::string to_hex(ByteView bytes);
/// Takes digits of either case.
Result<Bytes> from_hex(std::string_view text);

/// Reads fields from the front of a byte string. A read that does not fit yields nothing and consumes nothing.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }
    /// What is left, without consuming it.
    ByteView rest() const { return rest_; }

    std::optional<ByteView> take(std::size_t count) {
        if (count > rest_.size()) return std::nullopt;
        const ByteView taken = rest_.first(count);
        rest_ = rest_.subspan(count);
        return taken;
    }

    /// The bytes before the next `delimiter`, which is consumed too.
    std::optional<ByteView> take_until(std::uint8_t delimiter);

    std::optional<std::uint8_t> u8() { return integer<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return integer<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return integer<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return integer<std::uint64_t>(); }

    template <std::unsigned_integral T>
    std::optional<T> integer(std::endian order = std::endian::big) {
        const auto bytes = take(sizeof(T));
        if (!bytes) return std::nullopt;
        T value = 0;
        for (const std::uint8_t byte : *bytes) value = static_cast<T>(value << 8U | byte);
        return order == std::endian::big ? value : std::byteswap(value);
    }

private:
    ByteView rest_;
};

/// Builds a byte string field by field.
class ByteWriter {
public:
    ByteWriter& bytes(ByteView bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ByteWriter& text(std::string_view text) { return bytes(bytes_of(text)); }
    ByteWriter& u8(std::uint8_t value) { return integer(value); }
    ByteWriter& u16(std::uint16_t value) { return integer(value); }
    ByteWriter& u32(std::uint32_t value) { return integer(value); }
    ByteWriter& u64(std::uint64_t value) { return integer(value); }

    template <std::unsigned_integral T>
    ByteWriter& integer(T value, std::endian order = std::endian::big) {
        if (order != std::endian::native) value = std::byteswap(value);
        return bytes({reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
    }

    /// Hands over what was written and starts afresh.
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

}  // namespace base
