// Random bytes, digests, base64 and onion service keys, over OpenSSL. Safe on any thread.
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

/// An onion service's key as the daemon takes it after "ED25519-V3:", and the address that it gives the service.
struct OnionServiceKey {
    /// The expanded Ed25519 secret key, base64: the clamped scalar and the second half of the seed's SHA-512.
    std::string key;
    /// 56 characters of lower-case base32, and ".onion".
    std::string address;
};

/// From a new random seed.
Result<OnionServiceKey> make_onion_service_key();
/// From a 32-byte seed.
Result<OnionServiceKey> onion_service_key_from_seed(ByteView seed);
/// The address of the service whose Ed25519 public key is given (32 bytes).
std::string onion_address_of_public_key(ByteView public_key);

}  // namespace base
