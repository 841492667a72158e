// The test that a cell about a published service has come for a tenant that publishes one.
#pragma once

#include "zolvcore/config/config.hpp"

namespace zolvcore::network::protocol::transport::cell {

/// A tenant whose type is still undefined is taken at its document's word.
inline Result<> check_service_tenant(const TenantConfig& tenant) {
    using config::TenantType;

    const TenantType written = config::tenant_type_of(tenant.document);
    const TenantType type = tenant.tenant_type == TenantType::undefined ? written : tenant.tenant_type;
    if (type == TenantType::service) return ok;
    return fail("Request for non-service tenant '{}' (type: {}).", tenant.name, to_string(written));
}

}  // namespace zolvcore::network::protocol::transport::cell
