// Words what has happened to a tenant or its services as events for the clients. Those that wait lock for themselves,
// so hold no access. None reports a failure to its caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "user_agent/ipc/events.hpp"
#include "user_agent/tenant/connection.hpp"
#include "zolvcore/network/protocol/transport/transport_event.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace user_agent::ipc {

/// One address of a hidden service, as both the listing and the events show it.
Json service_object(const service::ServiceDetails& details);

/// One event, with an object for each clear service; also when there is none. `action` is "added" or "removed".
void publish_services_event(const std::vector<network::protocol::transport::ListInfoService>& services,
                            std::string_view action, const std::string& tenant_name);

/// One address of a service whose port or description has changed.
void publish_service_edited_event(const network::protocol::transport::ServiceInfoRecord& service,
                                  const std::string& address, const std::string& tenant_name);

void publish_hidden_services_removed_event(const std::vector<std::string>& onion_addresses,
                                           const std::string& tenant_name);

/// The manager's address and the warning are shown for a user tenant only; a service tenant shows its configuration.
void publish_tenants_event(const TenantConfig& tenant, std::string_view manager_onion_address,
                           tenant::TenantStatus status, std::optional<config::SecurityWarning> warning = std::nullopt);
/// The same for the repository's tenant of that name.
Task<> publish_tenants_event(std::string tenant_name, std::string manager_onion_address, tenant::TenantStatus status,
                             std::optional<config::SecurityWarning> warning = std::nullopt);

/// The step may hold the secret of an authenticator, so it goes only to whoever may answer for the tenant: its local
/// user, or while it has none, the administrators.
Task<> publish_mfa_event(std::string tenant_name, std::optional<std::string> local_user,
                         network::protocol::transport::event::Mfa step);

void publish_notification_event(const std::vector<std::string>& tenant_names, config::SecurityWarning warning);

}  // namespace user_agent::ipc
