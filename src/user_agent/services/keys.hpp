// Keeps a daemon's private keys in step with the authentication map. For the agent strand only; hold no access.
//
// The map's guard is held from a change of the map until its commands are queued, so that a key which is being loaded
// cannot overtake its own withdrawal. It therefore comes before the repository's lock, and never after it.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/config/authentication_map.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::services {

Task<WriteGuard<config::AuthenticationMap>> lock_authentication_map(Where where = Where::current());

/// Adds each key to the pass, under `flag`.
void add_private_keys(network::protocol::control_commands::KeyPass& pass,
                      const std::vector<config::AuthenticationEntry>& keys, std::int64_t flag);

/// Queues each key for the network's daemon, under `flag`, in one go.
Task<> load_private_keys(std::string network, std::vector<config::AuthenticationEntry> keys, std::int64_t flag);

/// Tells the daemon the owner's keys in the map again, under a new flag, and has it drop her others: how a key for one
/// service is withdrawn.
Task<> reload_private_keys(std::string network, const config::AuthenticationMap& map, config::KeyOwner owner);

/// Takes all of a tenant's keys out of the map and out of the daemon. `owner` is the tenant's present name there, if
/// its organisation is known. Close the tenant's connection first, or it may bring them back.
Task<> withdraw_private_keys(std::string network, std::uint32_t tenant_id, std::optional<config::KeyOwner> owner);

}  // namespace user_agent::services
