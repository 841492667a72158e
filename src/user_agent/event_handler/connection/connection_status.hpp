// Cleans up after a user tenant's connection has ended: what the manager granted over it can no longer be reached.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/connection/connection.hpp"

namespace user_agent::event_handler::connection {

/// Reconnects nothing. An event that comes so late that the tenant has logged in again, or has been removed, changes
/// nothing.
Task<> connection_event_task(network::connection::ConnectionStatusEvent event);

}  // namespace user_agent::event_handler::connection
