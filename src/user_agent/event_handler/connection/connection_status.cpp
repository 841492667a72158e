#include "user_agent/event_handler/connection/connection_status.hpp"

#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace user_agent::event_handler::connection {
namespace {

using namespace network::connection;
using namespace network::protocol::transport;

constexpr logging::Target log{"user_agent::event_handler::connection::connection"};

/// From its login on, a new connection answers for the tenant's services: its first list replaces the old ones, and
/// its own end is reported in turn.
Task<bool> has_logged_in_again(const TenantConfig& tenant) {
    if (!tenant.connection) co_return false;
    const auto connection = co_await read_connection(tenant.connection);
    // Until a new task has begun, the data is still that of the one that ended.
    if (!has_live_task(*connection) || connection->state != ConnectionState::established) co_return false;
    const TransportData* transport = transport_data(*connection);
    co_return transport && transport->is_authenticated();
}

Task<bool> needs_clean_up(TenantHandle handle) {
    const auto tenant = co_await read_tenant_data(handle);
    if (!get_authentication_username(*tenant)) {
        log.error("Unable to retrieve authentication username from tenant because tenant is not a user tenant");
        co_return false;
    }
    // The removal has cleaned up, and the id may be another tenant's by now.
    if (tenant->removed) co_return false;
    co_return !co_await has_logged_in_again(*tenant);
}

}  // namespace

Task<> connection_event_task(ConnectionStatusEvent event) {
    if (event.state != ConnectionState::idle && event.state != ConnectionState::closed) co_return;

    const TenantHandle handle = co_await transport_tenant(event.connection);
    if (!handle) {
        log.debug("Ignoring connection event on a connection not bound to any tenant");
    } else if (co_await needs_clean_up(handle)) {
        co_await tenant::withdraw_grants(handle, event.connection);
    }
}

}  // namespace user_agent::event_handler::connection
