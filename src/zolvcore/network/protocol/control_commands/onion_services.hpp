// Publishes a local service as an onion service of a network's daemon, and withdraws it: the shell around the
// tenant's onion machine (onion_machine.hpp), which decides, while this carries out its actions on the queue and the
// disk.
//
// Every publication is named before it is sent: a service without a key gets a new one of the agent's making, so the
// address is known, held and kept on disk (held_onion_services.hpp) before the ADD_ONION can be written, and a lost
// answer leaves an address to delete. The daemon's answer stays the proof of what it made.
//
// The calls are made under the tenant's onion turn and return once their commands are queued. Each answer goes to the
// tenant's machine under its turn; a service to take in arrives on the bus, and so does what the agent is to do of an
// answer to a deletion. A refused publication hands on, as if just made, an earlier service that the daemon still holds
// and that waited for it; a refused move, the service where the daemon served it, made there again if the move had
// deleted it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

namespace zolvcore::network::protocol::control_commands {

/// The tenant as its onion machine is to see it now, and the connection that it has, if any.
Task<OnionTenantView> onion_tenant_view(std::string name, ConnectionHandle* connection = nullptr);
/// The same of a tenant already found, also one that its removal has taken out of the repository: its record still
/// names the address that the daemon may serve.
Task<OnionTenantView> onion_tenant_view(TenantHandle tenant, ConnectionHandle* connection = nullptr);
/// The same as the record read already says, whose connection counts as not live.
OnionTenantView onion_record_view(const TenantConfig& tenant);

/// With the service's own key, so that it keeps its onion address.
HiddenServiceConfig hidden_service_of(std::string tenant_name, const config::ServiceTenantData& service);

struct AddOnionEvent {
    ConnectionHandle connection;
    std::string network;
    std::string onion_address;  ///< With ".onion".
    /// As it was declared, but with the daemon's key if it made one.
    HiddenServiceConfig service;
    /// The number of its ADD_ONION in the tenant's ledger.
    std::uint64_t request = 0;
    /// Where the daemon served it before it refused to move it, which may not be where the record says.
    bool restored = false;
};

/// What the tenant's machine decided of a DEL_ONION's answer, or of its loss, or of a publication that could not be
/// saved, that the agent carries out: its record's address to forget, a retry to wait for.
struct DelOnionEvent {
    std::string network;
    std::string name;
    OnionActions actions;
};

/// Removes `onion_to_delete`, unless it is empty or deleted already, and then adds the service of the turn's tenant,
/// with a new key of the agent's making if it has none. Its ADD_ONION is queued only once the address that its key
/// makes is in the onion services' record on disk; if that cannot be saved, it fails before anything is sent, and the
/// service is not published until it is made again after a growing pause, or by a later publication. A failure has
/// been logged.
Task<Result<>> update_hidden_service(OnionTurn& turn, std::string onion_to_delete, HiddenServiceConfig service);

/// Sends nothing for an address whose deletion has been queued since the daemon last made it.
Task<Result<>> queue_del_onion(OnionTurn& turn, std::string onion_address);

}  // namespace zolvcore::network::protocol::control_commands
