// Random bytes, digests and base64, over OpenSSL. Safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Result<Bytes> random_bytes(std::size_t count);

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

/// Compares in a time that does not depend on where the two differ.
bool equal_secrets(ByteView a, ByteView b);

/// Overwrites a secret with zeros, in a way that the optimiser keeps.
void wipe(ByteSpan secret);
void wipe(std::string& secret);

/// The standard alphabet, with padding and without line breaks.
std::string to_base64(ByteView bytes);
/// Takes exactly what `to_base64` writes.
Result<Bytes> from_base64(std::string_view text);

}  // namespace base
