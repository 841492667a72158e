#include "zolvcore/tunnel/transport/noise_handshake.hpp"

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/openssl.hpp"
#include "base/text.hpp"

namespace zolvcore::tunnel {
namespace {

using Key = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

Bytes digest(const char* hash, ByteView data) {
    Bytes result(EVP_MAX_MD_SIZE);
    std::size_t size = 0;
    if (!EVP_Q_digest(nullptr, hash, nullptr, data.data(), data.size(), result.data(), &size)) {
        panic(fmt::format("{} is not available", hash));
    }
    result.resize(size);
    return result;
}

Bytes hmac(const char* hash, ByteView key, ByteView data) {
    Bytes result(EVP_MAX_MD_SIZE);
    std::size_t size = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, hash, nullptr, key.data(), key.size(), data.data(), data.size(),
                   result.data(), result.size(), &size)) {
        panic(fmt::format("HMAC with {} is not available", hash));
    }
    result.resize(size);
    return result;
}

std::pair<Bytes, Bytes> hkdf(const char* hash, ByteView chaining_key, ByteView material) {
    const Bytes key = hmac(hash, chaining_key, material);
    const Bytes first = hmac(hash, key, Bytes{1});
    return {first, hmac(hash, key, ByteWriter{}.bytes(first).u8(2).take())};
}

Key private_key(ByteView bytes) {
    return Key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size())};
}

Result<Bytes> public_half(ByteView secret) {
    const Key key = private_key(secret);
    Bytes bytes(noise_key_size);
    std::size_t size = bytes.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &size) != 1) return fail_openssl();
    return bytes;
}

Result<Bytes> agree(ByteView secret, ByteView remote) {
    const Key ours = private_key(secret);
    const Key theirs{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size())};
    if (!ours || !theirs) return fail_openssl();

    const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context{EVP_PKEY_CTX_new(ours.get(), nullptr)};
    Bytes shared(noise_key_size);
    std::size_t size = shared.size();
    const bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                         EVP_PKEY_derive_set_peer(context.get(), theirs.get()) == 1 &&
                         EVP_PKEY_derive(context.get(), shared.data(), &size) == 1;
    if (!derived) return fail_openssl();
    return shared;
}

}  // namespace

Result<Bytes> NoiseCipher::encrypt(ByteView associated, ByteView plaintext) {
    return Aead{kind_, key_, next_nonce(), associated}.seal(plaintext);
}

Result<Bytes> NoiseCipher::decrypt(ByteView associated, ByteView message) {
    return Aead{kind_, key_, next_nonce(), associated}.open(message);
}

Bytes NoiseCipher::next_nonce() {
    const auto order = kind_ == AeadCipher::aes_256_gcm ? std::endian::big : std::endian::little;
    return ByteWriter{}.u32(0).integer(count_++, order).take();
}

NoiseHandshake::NoiseHandshake(NoiseProtocol protocol, NoiseKeys keys)
    : protocol_(std::move(protocol)),
      messages_(base::split(protocol_.pattern.messages, "|")),
      static_(std::move(keys)),
      hash_(digest(protocol_.hash, bytes_of(protocol_.name))) {
    // A name that fits is padded instead of hashed.
    if (const std::size_t size = hash_.size(); protocol_.name.size() <= size) {
        hash_ = to_bytes(protocol_.name);
        hash_.resize(size);
    }
    chaining_key_ = hash_;
    mix_hash({});  // The prologue.
}

Result<NoiseHandshake> NoiseHandshake::start(NoiseProtocol protocol, NoiseKeys keys) {
    const KnownKeys known = protocol.pattern.known;
    const bool knows_remote = known == KnownKeys::responder || known == KnownKeys::both;
    if (keys.local_private.size() != noise_key_size ||
        (keys.remote_public && keys.remote_public->size() != noise_key_size)) {
        return fail("a Noise key must be {} bytes long", noise_key_size);
    }
    if (protocol.has_modifiers || (knows_remote && !keys.remote_public)) {
        return fail("the Noise pattern needs a key that is not configured");
    }

    NoiseHandshake handshake{std::move(protocol), keys};
    if (known == KnownKeys::initiator || known == KnownKeys::both) {
        const auto local_public = public_half(keys.local_private);
        if (!local_public) return fail(local_public.error());
        handshake.mix_hash(*local_public);
    }
    if (knows_remote) handshake.mix_hash(*keys.remote_public);
    return handshake;
}

Result<Bytes> NoiseHandshake::write_message() {
    ByteWriter message;
    for (const std::string_view token : words(messages_[next_message_++])) {
        const auto field = write_token(token);
        if (!field) return field;
        message.bytes(*field);
    }
    const auto payload = encrypt_and_hash({});
    if (!payload) return payload;
    return message.bytes(*payload).take();
}

Result<> NoiseHandshake::read_message(ByteView message) {
    ByteReader reader{message};
    for (const std::string_view token : words(messages_[next_message_++])) {
        if (const auto read = read_token(token, reader); !read) return read;
    }
    if (const auto payload = decrypt_and_hash(reader.rest()); !payload) return fail(payload.error());
    return ok;
}

NoiseCiphers NoiseHandshake::split() const {
    const auto [ours, theirs] = hkdf(protocol_.hash, chaining_key_, {});
    NoiseCiphers ciphers{.sending = {protocol_.cipher, ours}};
    if (messages_.size() > 1) ciphers.receiving.emplace(protocol_.cipher, theirs);
    return ciphers;
}

Result<Bytes> NoiseHandshake::write_token(std::string_view token) {
    if (token == "s") {
        const auto key = public_half(static_.local_private);
        return key ? encrypt_and_hash(*key) : key;
    }
    if (token == "e") {
        const auto secret = random_bytes(noise_key_size);
        if (!secret) return secret;
        ephemeral_.local_private = *secret;
        auto key = public_half(*secret);
        if (key) mix_hash(*key);
        return key;
    }
    if (const auto mixed = mix_agreement(token); !mixed) return fail(mixed.error());
    return Bytes{};
}

Result<> NoiseHandshake::read_token(std::string_view token, ByteReader& message) {
    if (token != "e" && token != "s") return mix_agreement(token);

    const auto field = message.take(noise_key_size + (token == "s" && cipher_ ? Aead::tag_size : 0));
    if (!field) return fail("a Noise handshake message is too short");
    if (token == "e") {
        ephemeral_.remote_public = to_bytes(*field);
        mix_hash(*field);
        return ok;
    }

    const auto key = decrypt_and_hash(*field);
    if (!key) return fail(key.error());
    if (static_.remote_public.value_or(*key) != *key) return fail("the server's key is not the configured one");
    static_.remote_public = *key;
    return ok;
}

/// The token's first letter names the initiator's key, which is ours, and its second the responder's.
Result<> NoiseHandshake::mix_agreement(std::string_view token) {
    const auto keys = [this](char letter) -> const NoiseKeys& { return letter == 'e' ? ephemeral_ : static_; };
    const auto shared = agree(keys(token[0]).local_private, keys(token[1]).remote_public.value());
    if (!shared) return fail(shared.error());

    const auto [chaining_key, key] = hkdf(protocol_.hash, chaining_key_, *shared);
    chaining_key_ = chaining_key;
    cipher_.emplace(protocol_.cipher, key);
    return ok;
}

void NoiseHandshake::mix_hash(ByteView data) {
    hash_ = digest(protocol_.hash, ByteWriter{}.bytes(hash_).bytes(data).take());
}

Result<Bytes> NoiseHandshake::encrypt_and_hash(ByteView plaintext) {
    auto ciphertext = cipher_ ? cipher_->encrypt(hash_, plaintext) : to_bytes(plaintext);
    if (ciphertext) mix_hash(*ciphertext);
    return ciphertext;
}

Result<Bytes> NoiseHandshake::decrypt_and_hash(ByteView ciphertext) {
    auto plaintext = cipher_ ? cipher_->decrypt(hash_, ciphertext) : to_bytes(ciphertext);
    mix_hash(ciphertext);
    return plaintext;
}

}  // namespace zolvcore::tunnel
