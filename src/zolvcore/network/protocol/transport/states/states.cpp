#include "zolvcore/network/protocol/transport/states/states.hpp"

#include "zolvcore/network/protocol/transport/cell/system_events.hpp"
#include "zolvcore/network/protocol/transport/reception.hpp"
#include "zolvcore/network/protocol/transport/states/setups.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using namespace states;

constexpr logging::Target log{"zolvcore::network::protocol::transport::transport"};

/// Added to the policy's pause when it was the manager that hung up.
constexpr Duration retry_delay = 5s;

struct StateDefinition {
    std::string_view name;
    Task<Outcome> (*setup)(const TransportContext&);
};

const std::map<TransportState, StateDefinition> definitions{
    {TransportState::version, {"Version", setup_version_state}},
    {TransportState::init_token, {"InitToken", setup_init_token_state}},
    {TransportState::registration_key, {"RegistrationKey", setup_registration_key_state}},
    {TransportState::authenticate, {"Authenticate", setup_authenticate_state}},
    {TransportState::authenticate_chall, {"AuthenticateChall", setup_authenticate_chall_state}},
    {TransportState::authenticate_mfa, {"AuthenticateMfa", setup_authenticate_mfa_state}},
    {TransportState::configure_mfa, {"ConfigureMfa", setup_configure_mfa_state}},
    {TransportState::auth_compliance_check, {"AuthComplianceCheck", setup_auth_compliance_check_state}},
    {TransportState::pre_synchronisation, {"PreSynchronisation", setup_pre_synchronisation_state}},
    {TransportState::user_synchronisation, {"UserSynchronisation", setup_user_synchronisation_state}},
    {TransportState::service_synchronisation, {"ServiceSynchronisation", setup_service_synchronisation_state}},
    {TransportState::monitoring, {"Monitoring", setup_monitoring_state}},
};

Task<> enter_state(ConnectionHandle connection, TransportState state) {
    const auto context = co_await transport_context(connection);
    if (!context) {
        log.error("Unable to setup transport data");
        co_return co_await apply_outcome(connection, Outcome::reconnect);
    }
    co_await update_transport(*context, [&](TransportData& transport) { transport.install_handlers(state); });
    const Outcome outcome = co_await definitions.at(state).setup(*context);
    co_await apply_outcome(connection, outcome);
}

Task<> transport_close_callback(ConnectionHandle connection) {
    {
        const auto access = co_await write_connection(connection);
        if (TransportData* transport = transport_data(*access)) transport->check_alive_lifeline = {};
    }
    const auto tenant = co_await write_connection_tenant(connection);
    if (tenant) cell::apply_event_subscriptions(**tenant, {});
}

Task<> transport_retry_callback(ConnectionHandle connection) {
    co_await transport_close_callback(connection);
    co_await sleep_for(retry_delay);
}

}  // namespace

std::string_view to_string(TransportState state) {
    return definitions.at(state).name;
}

connection::StateHandlerSet register_state_handlers(TransportState state) {
    return {
        .read = transport_read_callback,
        .setup = [state](ConnectionHandle connection) { return enter_state(std::move(connection), state); },
        .peer_closed = transport_retry_callback,
        .teardown = transport_close_callback,
    };
}

Task<> change_transport_state(ConnectionHandle connection, TransportState state) {
    if (!co_await transport_context(connection)) {
        log.error("Unable to change transport state because transport data is unavailable");
        co_return co_await apply_outcome(connection, Outcome::reconnect);
    }
    co_await change_connection_state(connection, register_state_handlers(state));
}

}  // namespace zolvcore::network::protocol::transport
