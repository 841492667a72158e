// Tells a network's daemon again the keys that it should hold, as the network's daemon state records them, and has it
// drop the others.
//
// When every tenant of the kind has its manager's list, all keys go under one flag and one command clears the whole
// daemon. Otherwise each owner (or service) that the state knows of, or whose keys the daemon may hold, is done by
// itself, those whose keys were all withdrawn too. Keys that only an earlier process loaded, for a tenant that waits
// for its list, are left until that list arrives; those of tenants that are gone or stopped are withdrawn. When the
// earlier process's record could not be read, the whole daemon is cleared all the same: the tenants that wait for
// their lists are without their keys until those come.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/control_commands/daemon_state.hpp"

namespace user_agent::event_handler::control {

/// Both fail only when the random source does, or the network is gone. Hold no access.
Task<Result<>> resync_user_private_keys(std::string network);
/// The services in `superseded`, which the login has published anew, keep the keys that the daemon holds: those go
/// once the new services have theirs.
Task<Result<>> resync_service_public_keys(std::string network, std::set<std::string> superseded = {});

/// The tenants that wait for their manager's list: users by organisation (if known) and name, services by address.
struct Awaited {
    std::vector<std::pair<std::optional<std::string>, std::string>> users;
    std::set<std::string> services;

    bool is_awaited(const std::pair<std::string, std::string>& owner) const;
};

/// The commands of each: what `state` holds under new flags, then the withdrawal of the rest, and of what `held`, the
/// daemon's answers, says it may hold besides. Empty when no flag can be drawn.
std::vector<std::string> restate_private_keys(const network::protocol::control_commands::DaemonState& state,
                                              bool network_wide,
                                              const network::protocol::control_commands::DaemonState& held = {},
                                              const Awaited& awaited = {});
std::vector<std::string> restate_public_keys(const network::protocol::control_commands::DaemonState& state,
                                             bool network_wide,
                                             const network::protocol::control_commands::DaemonState& held = {},
                                             const Awaited& awaited = {});

}  // namespace user_agent::event_handler::control
