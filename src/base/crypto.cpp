#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/openssl.hpp"

namespace base {

Result<Bytes> random_bytes(std::size_t count) {
    Bytes bytes(count);
    if (RAND_bytes_ex(nullptr, bytes.data(), count, 0) != 1) return fail_openssl();
    return bytes;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest;
    if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        panic("SHA-256 is not available");
    }
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    // To OpenSSL a null key is a missing one, not an empty one.
    const void* key_bytes = key.empty() ? static_cast<const void*>("") : key.data();
    Sha256Digest digest;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), data.data(), data.size(),
                   digest.data(), digest.size(), nullptr)) {
        panic("HMAC-SHA256 is not available");
    }
    return digest;
}

bool equal_secrets(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(ByteSpan secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

std::string to_base64(ByteView bytes) {
    std::string text((bytes.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    return text;
}

Result<Bytes> from_base64(std::string_view text) {
    if (text.empty()) return Bytes{};
    if (text.size() % 4 != 0) return fail("Invalid base64 length");

    Bytes bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), bytes_of(text).data(), static_cast<int>(text.size()));
    bytes.resize(bytes.size() - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
    // OpenSSL forgives blanks, misplaced padding and stray bits; encoding again shows them all.
    if (decoded < 0 || to_base64(bytes) != text) return fail("Invalid base64 text");
    return bytes;
}

namespace {

constexpr std::size_t ed25519_size = 32;
constexpr std::uint8_t onion_version = 3;

/// RFC 4648, lower case, without padding.
std::string to_base32(ByteView bytes) {
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        buffer = (buffer << 8U) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(alphabet[(buffer >> static_cast<unsigned>(bits)) & 31U]);
        }
    }
    if (bits > 0) text.push_back(alphabet[(buffer << static_cast<unsigned>(5 - bits)) & 31U]);
    return text;
}

}  // namespace

std::string onion_address_of_public_key(ByteView public_key) {
    constexpr std::string_view prefix = ".onion checksum";
    Bytes checked(prefix.begin(), prefix.end());
    checked.insert(checked.end(), public_key.begin(), public_key.end());
    checked.push_back(onion_version);
    std::array<std::uint8_t, 32> checksum;
    if (EVP_Digest(checked.data(), checked.size(), checksum.data(), nullptr, EVP_sha3_256(), nullptr) != 1) {
        panic("SHA3-256 is not available");
    }
    Bytes address(public_key.begin(), public_key.end());
    address.insert(address.end(), {checksum[0], checksum[1], onion_version});
    return to_base32(address) + ".onion";
}

Result<OnionServiceKey> onion_service_key_from_seed(ByteView seed) {
    if (seed.size() != ed25519_size) return fail("An Ed25519 seed has 32 bytes, not {}", seed.size());
    const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> pair{
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())};
    if (!pair) return fail_openssl();
    std::array<std::uint8_t, ed25519_size> public_key;
    std::size_t public_size = public_key.size();
    if (EVP_PKEY_get_raw_public_key(pair.get(), public_key.data(), &public_size) != 1) return fail_openssl();

    // The form in which the daemon keeps a key: the scalar that signs, clamped, and the half that makes nonces.
    std::array<std::uint8_t, 64> expanded;
    if (EVP_Digest(seed.data(), seed.size(), expanded.data(), nullptr, EVP_sha512(), nullptr) != 1) {
        panic("SHA-512 is not available");
    }
    expanded[0] &= 248U;
    expanded[31] &= 127U;
    expanded[31] |= 64U;
    OnionServiceKey made{to_base64(expanded), onion_address_of_public_key(public_key)};
    wipe(expanded);
    return made;
}

Result<OnionServiceKey> make_onion_service_key() {
    auto seed = random_bytes(ed25519_size);
    if (!seed) return fail(seed.error());
    auto made = onion_service_key_from_seed(*seed);
    wipe(*seed);
    return made;
}

}  // namespace base
