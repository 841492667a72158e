#include "zolvcore/network/protocol/transport/cell/certificate_bundle.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/x509.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

auto fault(BundleFault::Kind kind, const Error& error = {}) {
    return std::unexpected{BundleFault{kind, error.text}};
}

}  // namespace

Result<PemPair> split_pem_bundle(std::string_view text) {
    const auto all_lines = lines(text);
    std::span rest{all_lines};
    auto certificate = take_pem_block(rest, "CERTIFICATE");
    if (!certificate) return fail("Bad format. Unable to extract certificate");
    auto private_key = take_pem_block(rest, "PRIVATE KEY");
    if (!private_key) return fail("Bad format. Unable to extract private key");
    return PemPair{std::move(*certificate), std::move(*private_key)};
}

std::expected<Identity, BundleFault> decode_identity(std::string_view text) {
    using enum BundleFault::Kind;

    if (const auto checked = check_utf8(text); !checked) return fault(encoding, checked.error());
    const auto parts = split_once(text, nul);
    if (!parts) return fault(no_separator);
    const auto [prefix, bundle] = *parts;
    const auto pems = split_pem_bundle(bundle);
    if (!pems) return fault(formatting);

    const auto certificate_block = parse_pem(pems->certificate);
    if (!certificate_block) return fault(certificate_pem, certificate_block.error());
    const auto key_block = parse_pem(pems->private_key);
    if (!key_block) return fault(private_key_pem, key_block.error());

    const auto certificate = Certificate::from_der(certificate_block->contents);
    if (!certificate) return fault(x509, certificate.error());
    const auto common_name = certificate->common_name();
    if (!common_name) return fault(common_name_encoding, common_name.error());
    if (!*common_name) return fault(no_common_name);
    const auto key = RsaPrivateKey::from_pkcs8(key_block->contents);
    if (!key) return fault(formatting);
    // It could not answer the challenge of the certificate's next login.
    if (!certificate->is_of_key(*key)) return fault(foreign_key);

    return Identity{
        .bundle = {fmt::format("{}_{}", prefix, **common_name), std::string{prefix}, **common_name, pems->certificate,
                   pems->private_key},
        .credentials = {*key, certificate_block->contents},
    };
}

}  // namespace zolvcore::network::protocol::transport::cell
