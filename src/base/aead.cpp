#include "base/aead.hpp"

#include <openssl/evp.h>

#include "base/openssl.hpp"

namespace base {
namespace {

using Tag = std::array<std::uint8_t, Aead::tag_size>;

enum class Direction : std::uint8_t { open, seal };

/// Writes `tag` when sealing, and checks it when opening.
Result<Bytes> transform(const Aead& aead, Direction direction, ByteView input, Tag& tag) {
    if (aead.key.size() != Aead::key_size || aead.nonce.size() != Aead::nonce_size) {
        return fail("bad key or nonce size");
    }
    if (input.size() > max_message_size) return fail("message too long");

    const OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context{EVP_CIPHER_CTX_new()};
    const EVP_CIPHER* cipher = aead.cipher == AeadCipher::aes_256_gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    const bool sealing = direction == Direction::seal;
    Bytes output(input.size());
    int written = 0;
    const auto update = [&](std::uint8_t* into, ByteView bytes) {
        return bytes.empty() ||
               EVP_CipherUpdate(context.get(), into, &written, bytes.data(), static_cast<int>(bytes.size())) == 1;
    };
    const auto exchange_tag = [&](int operation) {
        return EVP_CIPHER_CTX_ctrl(context.get(), operation, Aead::tag_size, tag.data()) == 1;
    };

    const bool done =
        context &&
        EVP_CipherInit_ex(context.get(), cipher, nullptr, aead.key.data(), aead.nonce.data(), sealing) == 1 &&
        update(nullptr, aead.associated_data) && update(output.data(), input) &&
        (sealing || exchange_tag(EVP_CTRL_AEAD_SET_TAG)) &&
        EVP_CipherFinal_ex(context.get(), output.data(), &written) == 1 &&
        (!sealing || exchange_tag(EVP_CTRL_AEAD_GET_TAG));
    if (!done) return fail_openssl();
    return output;
}

}  // namespace

Result<Bytes> Aead::seal(ByteView plaintext) const {
    Tag tag{};
    auto sealed = transform(*this, Direction::seal, plaintext, tag);
    if (sealed) sealed->insert(sealed->end(), tag.begin(), tag.end());
    return sealed;
}

Result<Bytes> Aead::open(ByteView sealed) const {
    if (sealed.size() < tag_size) return fail("message shorter than its tag");
    Tag tag{};
    std::ranges::copy(sealed.last(tag_size), tag.begin());
    return transform(*this, Direction::open, sealed.first(sealed.size() - tag_size), tag);
}

}  // namespace base
