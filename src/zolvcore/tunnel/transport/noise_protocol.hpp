// Noise protocol names, and the handshake patterns that they stand for.
#pragma once

#include <string>
#include <string_view>

#include "base/aead.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

/// Whose static key the other side has before the first message.
enum class KnownKeys { none, initiator, responder, both };

struct NoisePattern {
    std::string_view name;
    KnownKeys known;
    /// The tokens of each message, the initiator's first: "e es | e ee".
    std::string_view messages;
};

struct NoiseProtocol {
    std::string name;
    NoisePattern pattern;
    /// "psk0" or "fallback", say. Each needs keys for which the configuration has no place.
    bool has_modifiers = false;
    AeadCipher cipher;
    const char* hash;  ///< OpenSSL's name for it.
};

/// Takes names such as "Noise_XX_25519_AESGCM_SHA256".
Result<NoiseProtocol> parse_noise_protocol(std::string_view name);

}  // namespace zolvcore::tunnel
