// Keeps the set of overlay networks in line with the tenants. Every call locks for itself, so hold no access.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "user_agent/prelude.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::tenant {

/// Adds every network that a tenant needs and the agent lacks. A failure is logged, and stops nothing.
Task<> ensure_tenant_network();

/// Deletes every network that has neither a tenant nor a `NetworkUse`.
Task<> remove_unused_networks();

/// The user tenants, then the service tenants.
Task<std::vector<TenantHandle>> tenants_of_network(std::string identifier);

/// Keeps a network from being removed as unused while a tenant is being added on it. Make it before `add_network`,
/// and let it go once the tenant is in the repository or has been given up. For the agent strand only.
class NetworkUse {
public:
    explicit NetworkUse(std::string identifier);

    /// Lets go before the end of the scope.
    void release() { identifier_.reset(); }

private:
    std::shared_ptr<const std::string> identifier_;
};

}  // namespace user_agent::tenant
