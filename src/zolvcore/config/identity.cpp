#include "zolvcore/config/identity.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zolvcore::config {
namespace {

constexpr logging::Target log{"user_agent::tenant::config"};

/// Reads the PEM block under `key` with `convert`, which takes its contents.
template <class T>
std::optional<T> extract(const TenantConfig& tenant, std::string_view key, std::string_view what,
                         Result<T> (*convert)(ByteView)) {
    const auto unable = [&](std::string_view why) {
        log.error("Unable to extract {} of tenant {}. {}", what, tenant.name, why);
        return std::nullopt;
    };

    if (tenant.document.is_null()) return unable("No document.");
    if (!find_member(tenant.document, key)) return unable(fmt::format("No {} found.", what));
    const auto text = text_member(tenant.document, key);
    if (!text) return unable(fmt::format("Cannot convert {} to str", what));
    const auto block = parse_pem(*text);
    if (!block) return unable(fmt::format("Cannot parse it: {}", block.error()));
    auto converted = convert(block->contents);
    if (!converted) return unable(fmt::format("Cannot convert it: {}", converted.error()));
    return std::move(*converted);
}

Result<Bytes> checked_certificate(ByteView der) {
    if (const auto certificate = Certificate::from_der(der); !certificate) return fail(certificate.error());
    return to_bytes(der);
}

std::optional<std::string> non_empty_text(const TenantConfig& tenant, std::string_view key) {
    auto text = text_member(tenant.document, key);
    if (text != "") return text;
    log.warn("Tenant '{}': Found empty '{}'.", tenant.name, key);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> leading_onion_address(std::string_view text) {
    constexpr std::size_t address_size = 56;
    const std::string_view address = truncate(text, address_size);
    if (address.size() != address_size) return std::nullopt;
    return std::string{address};
}

std::optional<std::string> get_manager_onion_address(const TenantConfig& tenant) {
    auto address = get_manager_onion_no_tld(tenant);
    if (address) *address += ".onion";
    return address;
}

Bytes extract_tenant_certificate(const TenantConfig& tenant) {
    return extract(tenant, "certificate", "certificate", checked_certificate).value_or(Bytes{});
}

std::optional<RsaPrivateKey> extract_tenant_private_key(const TenantConfig& tenant) {
    return extract(tenant, "private_key", "private key", RsaPrivateKey::from_pkcs8);
}

std::string compute_authentication_username(const TenantConfig& tenant) {
    std::string unknown = UserTenantData{}.authentication_username;
    const auto certificate = extract(tenant, "certificate", "certificate", Certificate::from_der);
    if (!certificate) return unknown;

    const auto name = certificate->common_name();
    if (!name) log.error("{}", name.error());
    if (!name || !*name) return unknown;
    return fmt::format("{}-{}", **name, to_ascii_upper(to_hex(certificate->serial_number())));
}

std::optional<std::string> get_service_id(const TenantConfig& tenant) {
    return non_empty_text(tenant, "uuid");
}

std::optional<std::string> get_registration_key(const TenantConfig& tenant) {
    return non_empty_text(tenant, "registration_key");
}

}  // namespace zolvcore::config
