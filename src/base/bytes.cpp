#include "base/bytes.hpp"

#include <algorithm>
#include <charconv>

namespace base {

std::string to_hex(ByteView bytes) {
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

Result<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    Bytes bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = text.data() + 2 * i;
        const char* end = std::from_chars(pair, pair + 2, bytes[i], 16).ptr;
        if (end != pair + 2) return fail("Invalid character at position {}", end - text.data());
    }
    return bytes;
}

std::optional<ByteView> ByteReader::take_until(std::uint8_t delimiter) {
    const auto found = std::ranges::find(rest_, delimiter);
    if (found == rest_.end()) return std::nullopt;
    const ByteView field{rest_.begin(), found};
    rest_ = rest_.subspan(field.size() + 1);
    return field;
}

}  // namespace base
