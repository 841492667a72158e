// Takes in the onion address and key that a daemon has given to a service tenant.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

namespace user_agent::event_handler::control {

/// Records both and saves them to the tenant's file, deletes the tenant's onion service that this one supersedes, leads
/// the address's access records and user keys to their places, and declares the service to its manager. The new onion
/// service of a tenant that has been removed or disconnected meanwhile is deleted instead.
Task<> handle_add_onion_event(network::protocol::control_commands::AddOnionEvent event);

}  // namespace user_agent::event_handler::control
