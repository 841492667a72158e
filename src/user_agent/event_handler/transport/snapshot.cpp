#include "user_agent/event_handler/transport/snapshot.hpp"

namespace user_agent::event_handler::transport {

Task<bool> speaks_for_tenant(ConnectionHandle connection) {
    const auto tenant = co_await read_connection_tenant(connection);
    if (!tenant || (*tenant)->removed || (*tenant)->connection != connection) co_return false;
    co_return has_live_task(*co_await read_connection(connection));
}

Task<std::optional<TransportSnapshot>> transport_context_of_connection(ConnectionHandle connection) {
    const auto access = co_await read_connection(connection);
    const auto* transport = access->data<TransportData>();
    if (!transport) co_return std::nullopt;
    if (!co_await speaks_for_tenant(connection)) co_return std::nullopt;

    const auto handle = transport->tenant.lock();
    const auto tenant = co_await read_tenant_data(handle);
    TransportSnapshot snapshot{
        .authentication_private_key = transport->private_key,
        .organisation_id = transport->organisation_id,
        .synchronised = transport->synchronised,
        .tenant = handle,
        .tenant_id = tenant->id,
        .tenant_name = tenant->name,
        .network = get_tenant_network(*tenant),
    };
    if (const auto* user = tenant->user()) snapshot.username = user->authentication_username;
    co_return snapshot;
}

}  // namespace user_agent::event_handler::transport
