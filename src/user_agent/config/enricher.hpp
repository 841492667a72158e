// Derives from a tenant's path and document everything else that the record holds.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/config/config.hpp"

namespace user_agent::config {

/// One record for each element of the array, whatever the element holds.
std::vector<SmartSwitchTenantData> parse_smart_switch_data(const Json& checks);
ServiceTenantData service_tenant_data_from_json(const Json& document);

/// Sets the name, the type and its data, and a connection (not launched) if the network's gateway port is known.
/// Fails only for a record without a usable file name or document; other problems are logged.
Task<Result<>> enrich_tenant(TenantHandle tenant);

}  // namespace user_agent::config
