/*
 * Reads and writes PEM, and wraps OpenSSL's certificates and RSA keys. PEM text becomes a labelled
 * block of DER bytes, from which `from_der` or `from_pkcs8` builds an object that owns its OpenSSL
 * counterpart. Failures of OpenSSL's parsing, key making and decryption are read from its error
 * queue right after the call, before another can disturb it.
 */
#include "base/x509.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/crypto.hpp"
#include "base/openssl.hpp"
#include "base/text.hpp"

namespace base {
namespace {

using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

Pkcs8Ptr read_pkcs8(ByteView der) {
    // The decoder moves the pointer that it is given, so it gets a copy. A malformed structure
    // yields an empty pointer, with the reason left in the error queue for the caller.
    const std::uint8_t* next = der.data();
    return Pkcs8Ptr{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(der.size()))};
}

}  // namespace

Result<PemBlock> parse_pem(std::string_view text) {
    // Anything before the first BEGIN tag is skipped, and anything after its END tag is ignored.
    const auto begun = split_once(text, "-----BEGIN ");
    const auto labelled = begun ? split_once(begun->second, "-----") : std::nullopt;
    if (!labelled || labelled->first.empty()) return fail("missing BEGIN tag");
    const auto [label, rest] = *labelled;

    const auto ended = split_once(rest, "-----END ");
    if (!ended) return fail("missing END tag");
    // The closing dashes are compared too, so a longer label that merely begins with the same
    // words does not match.
    if (!ended->second.starts_with(std::string{label} + "-----")) return fail("mismatching BEGIN and END tags");

    // Joining the words drops all white space, so any line length and line end will do.
    auto contents = from_base64(fmt::to_string(fmt::join(words(ended->first), "")));
    if (!contents) return fail(contents.error());
    return PemBlock{std::string{label}, std::move(*contents)};
}

std::string to_pem(const PemBlock& block, std::string_view line_end) {
    constexpr std::size_t line_length = 64;
    const std::string body = to_base64(block.contents);

    std::string text = fmt::format("-----BEGIN {}-----{}", block.label, line_end);
    // `append` stops at the end of the body: 100 characters make a line of 64 and one of 36.
    for (std::size_t i = 0; i < body.size(); i += line_length) text.append(body, i, line_length).append(line_end);
    return text + fmt::format("-----END {}-----{}", block.label, line_end);
}

Certificate::Certificate(X509* certificate) : certificate_(certificate, X509_free) {}

Result<Certificate> Certificate::from_der(ByteView der) {
    const std::uint8_t* next = der.data();
    X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
    if (!certificate) return fail_openssl();
    return Certificate{certificate};
}

Result<std::optional<std::string>> Certificate::common_name() const {
    const X509_NAME* subject = X509_get_subject_name(certificate_.get());
    // The search begins after index -1, at the first entry, so the first of several common names
    // counts. Having none is a success without a value.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return std::nullopt;

    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    constexpr auto plain_text = B_ASN1_UTF8STRING | B_ASN1_NUMERICSTRING | B_ASN1_PRINTABLESTRING | B_ASN1_IA5STRING;
    // Other string types, such as BMPString, do not hold their characters as UTF-8 or ASCII bytes.
    if ((ASN1_tag2bit(ASN1_STRING_type(value)) & plain_text) == 0) return fail("the common name is not a text");

    const auto name = text_of({ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))});
    // The declared type does not prove that the bytes are UTF-8.
    if (const auto valid = check_utf8(name); !valid) return fail(valid.error());
    return std::string{name};
}

Bytes Certificate::serial_number() const {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate_.get());
    // The first call only measures, and a negative result, an error, becomes an empty buffer. The
    // second writes and moves `end`, leaving the start of `der` as it was.
    Bytes der(std::max(i2d_ASN1_INTEGER(serial, nullptr), 0));
    std::uint8_t* end = der.data();
    i2d_ASN1_INTEGER(serial, &end);

    // Moved past the tag and the length, which leaves the number's bytes as DER has them, with any
    // leading zero: serial 128 is encoded as 02 02 00 80 and returned as 00 80.
    const std::uint8_t* content = der.data();
    long size = 0;
    int tag = 0;
    int tag_class = 0;
    ASN1_get_object(&content, &size, &tag, &tag_class, static_cast<long>(der.size()));
    return {content, content + size};
}

bool Certificate::is_of_key(const RsaPrivateKey& key) const {
    // Compares the public parts. Anything but 1 means different keys, or ones that cannot be
    // compared.
    return EVP_PKEY_eq(X509_get0_pubkey(certificate_.get()), key.key_.get()) == 1;
}

Result<> check_pkcs8(ByteView der) {
    // Only the outer structure is read, not the key within, so this does not depend on the key's
    // algorithm.
    if (!read_pkcs8(der)) return fail_openssl();
    return ok;
}

RsaPrivateKey::RsaPrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

Result<RsaPrivateKey> RsaPrivateKey::from_pkcs8(ByteView der) {
    const Pkcs8Ptr structure = read_pkcs8(der);
    if (!structure) return fail_openssl();
    // Owned before it is tested, so that a key of another type is freed on the way out.
    RsaPrivateKey key{EVP_PKCS82PKEY(structure.get())};
    if (!key.key_) return fail_openssl();
    if (!EVP_PKEY_is_a(key.key_.get(), "RSA")) return fail("not an RSA key");
    return key;
}

Result<RsaPrivateKey> RsaPrivateKey::generate(unsigned bits) {
    // OpenSSL reads the size from variable arguments as a `size_t`; a plain `unsigned` would have
    // the wrong type there.
    RsaPrivateKey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{bits})};
    if (!key.key_) return fail_openssl();
    return key;
}

Result<Bytes> RsaPrivateKey::decrypt_oaep(ByteView ciphertext) const {
    const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context{EVP_PKEY_CTX_new(key_.get(), nullptr)};
    // The key's size in bytes is room enough, as the padding takes part of it: with 2048 bits, at
    // most 190 of 256 bytes are plaintext. `size` goes in as the room and comes out as the length
    // used.
    Bytes plaintext(EVP_PKEY_get_size(key_.get()));
    std::size_t size = plaintext.size();
    // Both hashes are set since OpenSSL would otherwise take SHA-1; they must match those used to
    // encrypt. The chain stops at the first failure, which is then the one reported.
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_decrypt(context.get(), plaintext.data(), &size, ciphertext.data(), ciphertext.size()) <= 0) {
        return fail_openssl();
    }
    plaintext.resize(size);
    return plaintext;
}

std::optional<std::string> take_pem_block(std::span<const std::string_view>& rest, std::string_view label) {
    // A whole line must equal the tag. The block starts at the front of `rest`, whatever stands
    // there, and `rest` moves past it, so repeated calls take successive blocks. Without a match
    // `rest` stays as it was.
    const auto last = std::ranges::find(rest, fmt::format("-----END {}-----", label));
    if (last == rest.end()) return std::nullopt;
    const std::span block{rest.begin(), last + 1};
    rest = rest.subspan(block.size());
    return fmt::to_string(fmt::join(block, "\n"));
}

}  // namespace base
