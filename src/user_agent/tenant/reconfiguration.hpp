// Follows a manager that moves or deactivates a published service.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"

namespace user_agent::tenant {

/// A move changes the record, the file, and the onion service or tunnel entry, and is announced to the clients. A step
/// that fails is logged, undoes nothing and stops nothing. A deactivation only disconnects the tenant.
Task<> service_reconfiguration_subscriber(network::protocol::transport::ServiceReconfigurationEvent event);

}  // namespace user_agent::tenant
