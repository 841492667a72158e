// Keeps a network's four connections in step with its two ports.
//
// These are called through a write access to the networks map, and do all their work under it. A connection is
// therefore launched only while it is in its slot, and is closed for good when it leaves it.
#pragma once

#include "zolvcore/networks_handler/network_entry.hpp"

namespace zolvcore::networks_handler {

/// Points the control connections at the port, and launches each that is not running.
Task<> update_control_connections(NetworkEntry& entry, std::uint16_t control_port);

/// Closes the gateway connections, and launches new ones if there is a port; the one to the TUN interface's address
/// only once `launch_interface_gateways` has been called. Yields the event to publish once the access is released, if
/// the port has changed.
Task<std::optional<GatewayPortChangedEvent>> replace_gateway_connections(NetworkEntry& entry,
                                                                         std::optional<std::uint16_t> network_port);

/// For an entry that is about to leave the map.
Task<> close_connections(const NetworkEntry& entry);

}  // namespace zolvcore::networks_handler
