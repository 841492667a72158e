// Gives tenants new connections when their old ones can lead nowhere. An enabled tenant's new connection is launched;
// neither `enabled` nor the file changes.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace user_agent::tenant {

/// For every tenant of a network whose daemon has told a new port.
Task<> tenant_gateway_port_subscriber(networks_handler::GatewayPortChangedEvent event);

/// For the tenant of a connection that was reset.
Task<> connection_reset_subscriber(network::connection::ConnectionStatusEvent event);

}  // namespace user_agent::tenant
