// The test that a cell about a published service has come for a tenant that publishes one.
#pragma once

#include "zolvcore/config/config.hpp"

namespace zolvcore::network::protocol::transport::cell {

inline Result<> check_service_tenant(const TenantConfig& tenant) {
    if (effective_tenant_type(tenant) == config::TenantType::service) return ok;
    const config::TenantType written = config::tenant_type_of(tenant.document);
    return fail("Request for non-service tenant '{}' (type: {}).", tenant.name, to_string(written));
}

}  // namespace zolvcore::network::protocol::transport::cell
