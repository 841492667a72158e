// The states of an authenticated transport. From version 9 on the organisation id comes first, in a state of its own;
// before that it is asked for here, and its answer asks for the manager's list.
#include "zolvcore/network/protocol/transport/cell/org_id.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/states/setups.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::states {
namespace {

Task<> mark_authenticated(const TransportContext& transport) {
    co_await update_transport(transport,
                              [](TransportData& data) { data.status = AuthenticationStatus::authenticated; });
}

}  // namespace

Task<Outcome> setup_pre_synchronisation_state(const TransportContext& transport) {
    co_await send_org_id_request(transport.connection);
    co_return Outcome::carry_on;
}

Task<Outcome> setup_user_synchronisation_state(const TransportContext& transport) {
    constexpr logging::Target log{
        "zolvcore::network::protocol::transport::states::user_synchronisation::user_synchronisation"};

    log.info("User of tenant {} is now fully authenticated to manager", transport.tenant_name);
    co_await mark_authenticated(transport);
    // Before the event, whose handlers report the warning to clients.
    if (transport.tenant) (co_await write_tenant_data(transport.tenant))->warning.reset();
    co_await publish_transport_event(transport.connection, event::TransportConnection{});

    co_await send_decl_device_info(transport.connection, transport.version);
    if (transport.version >= rfc::pre_synchronisation) {
        log.debug("Tenant is of type User. Sending list info cell...");
        co_await send_list_info_request(transport.connection);
    } else {
        co_await send_org_id_request(transport.connection);
    }
    co_return Outcome::carry_on;
}

Task<Outcome> setup_service_synchronisation_state(const TransportContext& transport) {
    constexpr logging::Target log{
        "zolvcore::network::protocol::transport::states::service_synchronisation::service_synchronisation"};

    if (!transport.tenant) {
        log.error("Unable to retrieve tenant during service synchronisation");
        co_return Outcome::give_up;
    }
    const bool is_portal = config::is_portal_service(*co_await read_tenant_data(transport.tenant)).value_or(false);
    log.info("Service of tenant {} is now fully authenticated to manager", transport.tenant_name);
    co_await mark_authenticated(transport);

    // Any other service is declared to the manager when the daemon has told its onion address.
    if (is_portal) {
        co_await send_decl_f_srv_conf(transport.connection);
    } else {
        co_await declare_tenant_hidden_service(transport.tenant_name, transport.connection);
    }

    if (transport.version < rfc::pre_synchronisation) {
        co_await send_org_id_request(transport.connection);
    } else if (!is_portal) {
        co_await cell::ask_for_users_after_org_id(transport, log);
    }
    co_return Outcome::carry_on;
}

Task<Outcome> setup_monitoring_state(const TransportContext& transport) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::monitoring::monitoring"};

    log.info("User of tenant {} is now fully authenticated to manager for monitoring purpose", transport.tenant_name);
    co_await mark_authenticated(transport);
    co_await publish_transport_event(transport.connection, event::TransportConnection{});
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::states
