/*
 * Makes a UUID's text from 16 random bytes, failing if those cannot be had.
 */
#include "base/uuid.hpp"

#include "base/crypto.hpp"

namespace base {

Result<std::string> random_uuid() {
    auto bytes = random_bytes(16);
    if (!bytes) return fail(bytes.error());
    std::uint8_t& version = (*bytes)[6];
    std::uint8_t& variant = (*bytes)[8];
    // The upper half becomes 4, the first digit of the third group.
    version = static_cast<std::uint8_t>((version & 0x0fU) | 0x40U);
    variant = static_cast<std::uint8_t>((variant & 0x3fU) | 0x80U);

    std::string text = to_hex(*bytes);
    // The positions count the hyphens already inserted, giving groups of 8, 4, 4, 4 and 12 digits.
    for (const std::size_t position : {8U, 13U, 18U, 23U}) text.insert(position, "-");
    return text;
}

}  // namespace base
