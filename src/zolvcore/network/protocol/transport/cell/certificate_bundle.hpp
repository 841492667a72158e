// Decodes an identity as a manager sends it: a prefix, a NUL, then a certificate and its private key in PEM.
#pragma once

#include <expected>
#include <string>

#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::cell {

struct PemPair {
    std::string certificate;
    std::string private_key;
};

/// Each text ends with its END line and has "\n" line ends. What follows the key is ignored.
Result<PemPair> split_pem_bundle(std::string_view text);

struct Identity {
    CertificateBundle bundle;
    UserAuthentication credentials;
};

struct BundleFault {
    enum class Kind : std::uint8_t {
        encoding,
        no_separator,
        formatting,
        certificate_pem,
        private_key_pem,
        x509,
        no_common_name,
        common_name_encoding,
        foreign_key,  ///< The key is not the certificate's.
    };

    Kind kind;
    std::string detail;  ///< Quotes nothing of the input.
};

/// Succeeds only with a key that can answer a challenge, so that what it yields may replace a working identity.
std::expected<Identity, BundleFault> decode_identity(std::string_view text);

}  // namespace zolvcore::network::protocol::transport::cell
