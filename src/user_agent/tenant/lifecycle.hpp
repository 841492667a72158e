// Connects a tenant to its manager, disconnects it, and takes it out of the agent.
//
// These keep three things in step: the document's `enabled`, the connection and its task. Every call locks for itself,
// so hold no access. Calls may overlap: the last to set `enabled` decides whether a task runs and what the file says.
// A tenant that has been removed is neither launched nor saved.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/connection/connection.hpp"

namespace user_agent::tenant {

/// Enables the tenant and launches its connection, building one if need be. True when it was launched and the file
/// says so; a failure has been logged.
Task<bool> init_transport_connection(TenantHandle handle);

/// `init_transport_connection`, after ensuring the network and, for a user, disconnecting the users of its manager.
Task<bool> connect_tenant(TenantHandle tenant);

/// Disables the tenant, closes its connection and withdraws the services granted to it. True when the file says so.
Task<bool> disconnect_tenant(TenantHandle handle);

/// `delete_tenant`, and with it all that the tenant was granted: services, routes, hosts lines, keys and
/// subscriptions. What a service tenant has published is for the caller to withdraw.
///
/// To replace a tenant, write its successor's file and call this with `keep` before dropping the `SavePayload`, so
/// that no save of the old one comes in between.
Task<Result<>> retire_tenant(TenantHandle handle, config::TenantFile file);

/// Takes back a user tenant's services, routes, hosts lines and keys once `connection`, which may be null, is closed.
Task<> withdraw_grants(TenantHandle handle, ConnectionHandle connection);

/// Disables the tenant and closes its connection, leaving its services to the stop event. A failed save is logged.
Task<> turn_tenant_off(TenantHandle tenant);

/// Whether the tenant has a connection, after building one if it had none and its network's port is known.
Task<bool> ensure_tenant_connection(TenantHandle handle);

/// Replaces the tenant's connection by one through that port, not yet launched. False when it is left without any.
Task<bool> rebuild_tenant_connection(TenantHandle tenant, std::uint16_t gateway_port);

/// Launches the tenant's connection, unless that runs already. False for a tenant that is not enabled or has none.
Task<bool> launch_if_enabled(TenantHandle handle);

/// The document's `enabled`, in memory. A removed tenant is never enabled.
bool is_enabled(const TenantConfig& tenant);
void set_enabled(TenantConfig& tenant, bool enabled);

/// Of the tenant's network; nothing until its daemon has told.
Task<std::optional<std::uint16_t>> gateway_port_of(TenantHandle tenant);

}  // namespace user_agent::tenant
