// Takes in the onion address and key that a daemon has given to a service tenant, and carries out what a tenant's onion
// machine decides.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/network/protocol/transport/transport_event.hpp"

namespace user_agent::event_handler::control {

/// Carries out, under the tenant's turn, what its onion machine decided: the commands queued, the tenant's record
/// changed and saved, the addresses kept on disk, the retries awaited. Its records for the log go under `caller`'s
/// target.
Task<> carry_out_onion_actions(network::protocol::control_commands::OnionTurn& turn,
                               network::protocol::control_commands::OnionActions actions,
                               const logging::Target& caller);

/// Records both and saves them to the tenant's file, deletes the tenant's onion services that this one supersedes,
/// leads the address's access records and user keys to their places, and declares the service to its manager; or, if
/// the tenant was moved while it was being made, makes it again where the tenant now is. The new onion service of a
/// tenant that has been removed or disconnected meanwhile is deleted instead; one asked for before a later request of
/// the tenant waits for that request's answer. The manager is told the front port and target that the daemon serves.
Task<> handle_add_onion_event(network::protocol::control_commands::AddOnionEvent event);

/// The manager's list of a service tenant's users has been applied, and their keys queued for the service that it
/// serves: what that service supersedes loses its keys and is deleted.
Task<> handle_users_listed(ConnectionHandle connection, network::protocol::transport::event::ListUsers event);

/// A deleted service that nothing makes again leaves the record that names it; one whose deletion the daemon refused
/// is deleted again after a pause, which doubles with each refusal in a row up to five minutes.
Task<> handle_del_onion_event(network::protocol::control_commands::DelOnionEvent event);

/// For a login, once a run: the onion services that an earlier run may have left in the network's daemon are taken for
/// refused deletions, so that `delete_refused_onion_services` deletes them.
Task<> adopt_left_over_onion_services(std::string network);

/// For a login: deletes again the onion services of the network's tenants whose deletion the daemon refused, but the
/// one that each connected tenant names.
Task<> delete_refused_onion_services(std::string network);

}  // namespace user_agent::event_handler::control
