#include "user_agent/tenant/reconnection.hpp"

#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using namespace network::connection;
using network::protocol::transport::transport_tenant;

constexpr logging::Target port_log{"user_agent::tenant::reconfiguration"};
constexpr logging::Target reset_log{"user_agent::tenant::lifecycle"};

Task<> follow_gateway_port(TenantHandle handle, std::string network, std::uint16_t port) {
    auto tenant = co_await read_tenant_data(handle);
    if (tenant->removed || get_network_key(*tenant) != network) co_return;
    const std::string name = tenant->name;
    if (tenant->connection) {
        port_log.info(
            "Tenant {} is using network {} and the gateway port has changed to {}. We rebuild the transport connection "
            "from scratch.",
            name, network, port);
    } else {
        port_log.info(
            "Tenant {} is using network {} but its connection is currently not initialized. Initializing the "
            "connection right now.",
            name, network);
    }
    tenant.release();

    if (!co_await rebuild_tenant_connection(handle, port)) {
        port_log.error("Unable to launch connection as it is still not initialized");
    } else if (co_await launch_if_enabled(handle)) {
        port_log.info("We now launch gateway connection of tenant {}", name);
    }
}

}  // namespace

Task<> tenant_gateway_port_subscriber(networks_handler::GatewayPortChangedEvent event) {
    if (!event.new_port) co_return;
    for (const TenantHandle& tenant : co_await list_tenants()) {
        co_await follow_gateway_port(tenant, event.network, *event.new_port);
    }
}

Task<> connection_reset_subscriber(ConnectionStatusEvent event) {
    if (event.state != ConnectionState::closed) co_return;
    const TenantHandle handle = co_await transport_tenant(event.connection);
    if (!handle) co_return;

    auto tenant = co_await read_tenant_data(handle);
    if (tenant->removed || tenant->connection != event.connection) co_return;
    const std::string name = tenant->name;
    tenant.release();

    const auto port = co_await gateway_port_of(handle);
    if (!port) {
        reset_log.error("Unable to retrieve network port for tenant {} and reinit connection", name);
        co_return;
    }
    co_await rebuild_tenant_connection(handle, *port);
    if (co_await launch_if_enabled(handle)) {
        reset_log.info("We now launch gateway connection of tenant {} as it is in Reset state", name);
    }
}

}  // namespace user_agent::tenant
