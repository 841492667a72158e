#include "user_agent/ipc/connection_events.hpp"

#include "user_agent/ipc/publishers.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::ipc {
namespace {

using network::connection::ConnectionState;
using network::connection::ConnectionStatusEvent;
using tenant::TenantStatus;

constexpr logging::Target log{"user_agent::ipc::ipc"};

std::string_view log_name(ConnectionState state) {
    constexpr std::array names{"NotStarted", "Started", "Established", "Reset"};
    return names.at(std::to_underlying(state));
}

Task<> connection_status_ipc_subscriber(ConnectionStatusEvent event) {
    const auto summary = co_await network::protocol::transport::connection_transport_tenant(event.connection);
    if (!summary) co_return;
    const bool is_up = event.state == ConnectionState::connecting || event.state == ConnectionState::established;
    const auto status = is_up ? TenantStatus::in_progress : TenantStatus::disconnected;

    const auto handle = co_await config::find_tenant_by_name(summary->tenant_type, summary->name);
    if (!handle) {
        log.error("Unable to retrieve tenant {}", summary->name);
        co_return;
    }
    const auto tenant = co_await read_tenant_data(handle);
    // The end of a connection that has been replaced says nothing about the new one.
    if (tenant->connection != event.connection) {
        log.debug("IPC: ignoring stale connection event {} for tenant {}", log_name(event.state), tenant->name);
        co_return;
    }
    if (!is_up) {
        log.debug(
            "IPC: Tenant {} disconnected from network {}. ZolvNet shouldBeRunning state managed by network lifecycle.",
            tenant->name, config::get_tenant_network(*tenant));
    }
    publish_tenants_event(*tenant, summary->manager_address, status, summary->warning);
}

}  // namespace

void start_connection_status_subscriber() {
    pub_sub::spawn_subscriber<ConnectionStatusEvent>(connection_status_ipc_subscriber);
}

}  // namespace user_agent::ipc
