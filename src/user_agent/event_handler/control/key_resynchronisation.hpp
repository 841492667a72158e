// Tells a network's daemon again the keys that it should hold, as the network's daemon state records them, and has it
// drop the others.
//
// When every tenant of the kind has its manager's list, all keys go under one flag and one command clears the whole
// daemon. Otherwise each owner (or service) that the state knows of is done by itself, those whose keys were all
// withdrawn too, and keys that the state has never heard of are left until their tenant's list arrives.
#pragma once

#include <string>
#include <vector>

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"

namespace user_agent::event_handler::control {

/// Both fail only when the random source does, or the network is gone. Hold no access.
Task<Result<>> resync_user_private_keys(std::string network);
Task<Result<>> resync_service_public_keys(std::string network);

/// The commands of each: what `state` holds under new flags, then the withdrawal of the rest. Empty when no flag can
/// be drawn.
std::vector<std::string> restate_private_keys(const network::protocol::control_commands::DaemonState& state,
                                              bool network_wide);
std::vector<std::string> restate_public_keys(const network::protocol::control_commands::DaemonState& state,
                                             bool network_wide);

}  // namespace user_agent::event_handler::control
