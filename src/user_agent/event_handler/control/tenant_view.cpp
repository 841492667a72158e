#include "user_agent/event_handler/control/tenant_view.hpp"

#include "user_agent/tenant/network.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::event_handler::control {
namespace {

using network::connection::ConnectionState;
using network::protocol::control_commands::onion_record_view;
using network::protocol::transport::TransportData;

Task<TenantView> view_tenant(const TenantConfig& tenant) {
    TenantView view{.name = tenant.name};
    if (const auto* user = tenant.user()) view.username = user->authentication_username;
    if (const auto* service = tenant.service()) {
        view.service = *service;
        view.onion = onion_record_view(tenant);
    }
    if (!tenant.connection) co_return view;

    const auto connection = co_await read_connection(tenant.connection);
    if (!has_live_task(*connection)) co_return view;
    view.connection = tenant.connection;
    view.onion.live = true;

    const auto* transport = connection->data<TransportData>();
    if (!transport || connection->state != ConnectionState::established) co_return view;
    view.connected = transport->is_authenticated();
    view.onion.authenticated = view.connected;
    view.synchronised = transport->synchronised;
    view.organisation_id = transport->organisation_id;
    co_return view;
}

}  // namespace

Task<std::vector<TenantView>> view_tenants(std::string network, config::TenantType type) {
    std::vector<TenantView> views;
    const auto handles = co_await tenant::tenants_of_network(std::move(network));
    for (const auto& handle : handles) {
        const auto tenant = co_await read_tenant_data(handle);
        if (tenant->tenant_type == type) views.push_back(co_await view_tenant(*tenant));
    }
    co_return views;
}

}  // namespace user_agent::event_handler::control
