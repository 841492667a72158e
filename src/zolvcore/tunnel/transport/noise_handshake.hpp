// The initiator's side of a Noise handshake and the ciphers that it leaves, over OpenSSL's primitives. No I/O.
// The prologue and all handshake payloads that we send are empty.
#pragma once

#include <optional>
#include <vector>

#include "zolvcore/tunnel/transport/noise_protocol.hpp"

namespace zolvcore::tunnel {

inline constexpr std::size_t noise_key_size = 32;

/// One direction: a key, and the count of its messages as the nonce.
class NoiseCipher {
public:
    NoiseCipher(AeadCipher kind, ByteView key) : kind_(kind), key_(to_bytes(key.first(Aead::key_size))) {}

    Result<Bytes> encrypt(ByteView associated, ByteView plaintext);
    Result<Bytes> decrypt(ByteView associated, ByteView message);

private:
    Bytes next_nonce();

    AeadCipher kind_;
    Bytes key_;
    std::uint64_t count_ = 0;
};

struct NoiseCiphers {
    NoiseCipher sending;
    std::optional<NoiseCipher> receiving;  ///< A one-way pattern has none.
};

struct NoiseKeys {
    Bytes local_private;
    /// A server that sends its static key during the handshake must send this one.
    std::optional<Bytes> remote_public;
};

/// Write and read messages as `is_our_turn` says until `is_complete`, then `split`. A failure ends the handshake.
class NoiseHandshake {
public:
    /// Fails for a key of the wrong length, and when the pattern needs one that is not there.
    static Result<NoiseHandshake> start(NoiseProtocol protocol, NoiseKeys keys);

    bool is_complete() const { return next_message_ == messages_.size(); }
    bool is_our_turn() const { return next_message_ % 2 == 0; }

    Result<Bytes> write_message();
    Result<> read_message(ByteView message);
    NoiseCiphers split() const;

private:
    NoiseHandshake(NoiseProtocol protocol, NoiseKeys keys);

    Result<Bytes> write_token(std::string_view token);
    Result<> read_token(std::string_view token, ByteReader& message);
    Result<> mix_agreement(std::string_view token);
    void mix_hash(ByteView data);
    Result<Bytes> encrypt_and_hash(ByteView plaintext);
    Result<Bytes> decrypt_and_hash(ByteView ciphertext);

    NoiseProtocol protocol_;
    std::vector<std::string_view> messages_;
    std::size_t next_message_ = 0;

    NoiseKeys static_;
    NoiseKeys ephemeral_;
    Bytes hash_;
    Bytes chaining_key_;
    std::optional<NoiseCipher> cipher_;
};

}  // namespace zolvcore::tunnel
