// The commands that tell how things stand: the remote services, the networks and their daemons. They change nothing,
// ignore their data, and show every user the same.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

/// One object for each address, port and tenant.
Task<Json> get_services(const IpcRequest& request);

/// Each network, with its user tenants. Asks every daemon for its circuits.
Task<Json> get_networks_status(const IpcRequest& request);
/// All networks in one word. Replies as soon as one daemon has a circuit.
Task<Json> get_darknet_state(const IpcRequest& request);
/// Whether any daemon is running. Asks none of them.
Task<Json> get_connector_status(const IpcRequest& request);

}  // namespace user_agent::ipc
