// Builds a tenant's connection to its manager, and tells how it stands. Nothing here launches or closes one.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::tenant {

/// How a tenant stands, as clients see it.
enum class TenantStatus : std::uint8_t { disconnected, in_progress, connected, removed };

std::string_view to_string(TenantStatus status);

/// Never `removed`: that is only ever announced.
Task<TenantStatus> get_tenant_status(TenantHandle handle);

/// Gives the tenant a new connection, through the daemon's SOCKS5 port, with the identity that its document holds now.
/// Yields that connection; null, after logging, when the tenant keeps its old one.
Task<ConnectionHandle> set_tenant_connection_endpoint(TenantHandle tenant, std::uint16_t gateway_port);

/// The connection that trades an activation code for an identity; null when the code names no manager.
ConnectionHandle transport_params_for_new_tenant(std::uint16_t gateway_port,
                                                 network::protocol::transport::InitTokenEnrolment enrolment);

}  // namespace user_agent::tenant
