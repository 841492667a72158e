// PEM blocks, certificates and RSA keys. No error text quotes its input. Safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

struct evp_pkey_st;
struct x509_st;

namespace base {

class RsaPrivateKey;

struct PemBlock {
    std::string label;
    Bytes contents;
};

/// The first block of the text, whatever stands before and after it.
Result<PemBlock> parse_pem(std::string_view text);
/// In lines of 64 characters, each ended by `line_end`.
std::string to_pem(const PemBlock& block, std::string_view line_end = "\n");

/// Takes the lines up to and including the end line of a block with that label, and joins them. Nothing is decoded.
std::optional<std::string> take_pem_block(std::span<const std::string_view>& rest, std::string_view label);

class Certificate {
public:
    static Result<Certificate> from_der(ByteView der);

    /// The subject's first common name: nothing when it has none, a failure when it is not stored as plain text.
    Result<std::optional<std::string>> common_name() const;
    /// The content bytes of the serial number's encoding, a leading zero included.
    Bytes serial_number() const;
    /// Whether the certificate holds the public half of the key.
    bool is_of_key(const RsaPrivateKey& key) const;

private:
    explicit Certificate(x509_st* certificate);

    std::shared_ptr<x509_st> certificate_;
};

/// Whether the bytes are an unencrypted PKCS#8 structure, of any algorithm.
Result<> check_pkcs8(ByteView der);

/// Copies share the key.
class RsaPrivateKey {
public:
    static Result<RsaPrivateKey> from_pkcs8(ByteView der);
    /// Takes seconds: call it on the blocking pool.
    static Result<RsaPrivateKey> generate(unsigned bits);

    /// RSAES-OAEP with SHA-256, MGF1-SHA-256 and the empty label.
    Result<Bytes> decrypt_oaep(ByteView ciphertext) const;

private:
    friend Certificate;
    explicit RsaPrivateKey(evp_pkey_st* key);

    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace base
