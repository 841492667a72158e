// What becomes of each tenant when the agent starts, by its type, its connection mode and its smart-switch checks.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::tenant {

/// The users, then the services, one at a time. An enabled tenant whose network has no gateway port yet is left to
/// `tenant_gateway_port_subscriber`.
Task<> launch_tenants_at_start();

}  // namespace user_agent::tenant
