// Who a tenant is to its manager, as read from its document. What cannot be read is logged, without its content.
#pragma once

#include <optional>
#include <string>

#include "base/x509.hpp"
#include "zolvcore/config/config.hpp"

namespace zolvcore::config {

/// Activation codes and registration keys begin with their manager's onion address, without ".onion". Nothing when the
/// text is too short, or the address would end inside a character.
std::optional<std::string> leading_onion_address(std::string_view text);

/// With ".onion".
std::optional<std::string> get_manager_onion_address(const TenantConfig& tenant);

/// The certificate in DER form; empty when it is unusable.
Bytes extract_tenant_certificate(const TenantConfig& tenant);
std::optional<RsaPrivateKey> extract_tenant_private_key(const TenantConfig& tenant);

/// The certificate's common name, a hyphen and its serial number in hexadecimal; else "Unknown".
std::string compute_authentication_username(const TenantConfig& tenant);

/// An empty text counts as missing.
std::optional<std::string> get_service_id(const TenantConfig& tenant);
std::optional<std::string> get_registration_key(const TenantConfig& tenant);

}  // namespace zolvcore::config
