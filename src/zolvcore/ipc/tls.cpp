#include "zolvcore/ipc/tls.hpp"

#include <algorithm>
#include <ctime>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/openssl.hpp"

namespace zolvcore::ipc {
namespace {

struct Extension {
    int nid;
    const char* value;
};

constexpr Extension extensions[] = {
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_basic_constraints, "critical,CA:FALSE"},
};

bool set_random_serial_number(X509* certificate) {
    const OpenSslPtr<BIGNUM, BN_free> serial{BN_new()};
    return serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
}

bool set_names(X509* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const ByteView host = bytes_of("localhost");
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, host.data(), static_cast<int>(host.size()), -1, 0) &&
           X509_set_issuer_name(certificate, name);
}

bool set_validity(X509* certificate) {
    std::time_t now = std::time(nullptr);
    return X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -std::chrono::seconds{1h}.count(), &now) &&
           X509_time_adj_ex(X509_getm_notAfter(certificate), 365, 0, &now);
}

bool add_extensions(X509* certificate) {
    return std::ranges::all_of(extensions, [&](const Extension& wanted) {
        const OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension{
            X509V3_EXT_conf_nid(nullptr, nullptr, wanted.nid, wanted.value)};
        return extension && X509_add_ext(certificate, extension.get(), -1);
    });
}

bool self_sign(X509* certificate, EVP_PKEY* key) {
    return X509_set_version(certificate, X509_VERSION_3) && set_random_serial_number(certificate) &&
           set_names(certificate) && set_validity(certificate) && X509_set_pubkey(certificate, key) &&
           add_extensions(certificate) && X509_sign(certificate, key, EVP_sha256()) > 0;
}

/// What `write` puts into the buffer that it is given.
Result<std::string> written_text(const auto& write) {
    const OpenSslPtr<BIO, BIO_free> buffer{BIO_new(BIO_s_secmem())};
    if (!buffer || !write(buffer.get())) return fail_openssl();
    char* text = nullptr;
    const auto size = BIO_get_mem_data(buffer.get(), &text);
    return std::string(text, size);
}

}  // namespace

Result<TlsMaterial> generate_tls_material() {
    const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
    const OpenSslPtr<X509, X509_free> certificate{X509_new()};
    if (!key || !certificate || !self_sign(certificate.get(), key.get())) return fail_openssl();

    auto certificate_pem = written_text([&](BIO* out) { return PEM_write_bio_X509(out, certificate.get()); });
    if (!certificate_pem) return fail(certificate_pem.error());
    auto key_pem = written_text(
        [&](BIO* out) { return PEM_write_bio_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    if (!key_pem) return fail(key_pem.error());
    return TlsMaterial{std::move(*certificate_pem), std::move(*key_pem)};
}

}  // namespace zolvcore::ipc
