// The payloads in which a published service is declared to its manager, and changed by it.
#pragma once

#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport::cell {

/// Nothing for a service that needs an onion address and has none yet. That of a portal service holds its secrets.
/// `tenant_name` is the tenant's own name, for the log; the service's `name` is only what its file calls it.
std::optional<Bytes> declaration_payload(const config::ServiceTenantData& service, RfcVersion version,
                                         std::string_view tenant_name);

/// What a portal service needs for its reverse tunnel.
struct PortalAcceptance {
    bool has_portal_credentials = false;
    std::string token;
    std::string tunnel_server_hostname;
    std::uint16_t tunnel_server_port = 0;
};

/// From what follows the status byte of an accepted declaration.
Result<PortalAcceptance> parse_portal_acceptance(ByteView fields);

/// "front port:address:final port", and for a portal service ":", a field, its type and its credentials flag. The
/// result lacks the tenant's name.
Result<ServiceReconfigurationEvent> parse_reconfiguration(std::string_view text, bool has_portal_part);

}  // namespace zolvcore::network::protocol::transport::cell
