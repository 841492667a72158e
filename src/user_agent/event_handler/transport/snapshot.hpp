// What the handlers of a transport's events know of the connection that an event came from.
//
// An event may wait in its queue while its connection is closed or replaced, or its tenant is removed and the id given
// to another. Whatever it granted then would never be withdrawn, so such a connection has no snapshot.
#pragma once

#include <optional>
#include <string>

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::event_handler::transport {

using namespace network::protocol::transport;

struct TransportSnapshot {
    std::string authentication_private_key;
    std::optional<std::string> organisation_id;
    bool synchronised = false;

    TenantHandle tenant;
    std::uint32_t tenant_id = 0;
    std::string tenant_name;
    std::string network;
    /// Only a user tenant has one.
    std::optional<std::string> username;
};

/// Whether the connection is its tenant's present one and has not been told to end.
Task<bool> speaks_for_tenant(ConnectionHandle connection);

/// Nothing unless cells can flow and the connection speaks for its tenant. Writers are served in order, so a write
/// access that is asked for straight afterwards comes before the clean-up of that connection.
Task<std::optional<TransportSnapshot>> transport_context_of_connection(ConnectionHandle connection);

}  // namespace user_agent::event_handler::transport
