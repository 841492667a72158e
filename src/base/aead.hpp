// Authenticated encryption with a 32-byte key, a 12-byte nonce and a 16-byte tag after the ciphertext.
#pragma once

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

enum class AeadCipher : std::uint8_t { aes_256_gcm, chacha20_poly1305 };

struct Aead {
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t nonce_size = 12;
    static constexpr std::size_t tag_size = 16;

    AeadCipher cipher;
    ByteView key;
    ByteView nonce;  ///< Never used twice with one key.
    ByteView associated_data;

    Result<Bytes> seal(ByteView plaintext) const;
    /// Fails when any byte of the message or of the associated data was changed.
    Result<Bytes> open(ByteView sealed) const;
};

}  // namespace base
