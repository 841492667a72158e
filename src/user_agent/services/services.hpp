// Makes a tenant's services reachable on this machine, and unreachable again. For the agent strand only.
//
// A change has two halves: change the table under one write access, then let go and call `update_routes` and
// `update_hosts_file` once. Both work from the table as it is when their turn comes, so however changes overlap, the
// machine ends up as the table says.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/transport_event.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace user_agent::services {

/// Declares one clear service; a failure is logged.
void add_service(service::ServiceHandler& table, const service::Declaration& declaration);

/// Leaves a host route for exactly the addresses that some tenant uses. Call it with no access held.
Task<> update_routes();

/// Takes the tenant out of the table and updates the routes, but not /etc/hosts. Call it with no access held.
Task<> remove_tenant_services(service::TenantId tenant);

/// What the table, and the clients, are told of a service that a manager lists.
service::ServiceDescription description_of(const network::protocol::transport::ListInfoService& listed);

}  // namespace user_agent::services
