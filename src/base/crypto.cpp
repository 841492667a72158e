#include "base/crypto.hpp"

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

}  // namespace base
