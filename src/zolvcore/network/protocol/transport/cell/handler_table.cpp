#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

#include <vector>

#include "zolvcore/network/protocol/transport/cell/handlers.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::transport"};

struct CellRegistration {
    CellCommand command;
    CellKind kind;
    RfcVersion min_rfc_version;
    CellHandler handler;
    std::vector<TransportState> allowed_states;
    /// In place of `handler`, each for one version.
    std::map<RfcVersion, CellHandler> version_handlers;
};

std::vector<CellRegistration> build_cell_registrations() {
    using namespace cell;
    using enum CellKind;
    using enum TransportState;
    using C = CellCommand;
    constexpr auto user = user_synchronisation;
    constexpr auto service = service_synchronisation;

    // clang-format off
    return {
        {C::version,               request, 1, handle_version_cell,            {version}},
        {C::check_alv,             request, 1, handle_check_alive_cell,        {version, init_token, registration_key,
            authenticate, authenticate_chall, authenticate_mfa, configure_mfa, user, service, monitoring}},
        {C::kick_out,              push,    1, handle_kick_out_cell,           {user, service}},
        {C::new_conf,              push,    1, handle_new_conf_cell,           {user}},
        {C::org_id,                request, 1, handle_org_id_cell,             {pre_synchronisation, user, service}},
        {C::compliance_check,      push,    7, compliance_check_handler,       {user},
            {{7, compliance_check_handler_v7}}},
        {C::event_subscription,    push,    7, handle_event_subscription_cell, {user}},
        {C::event_notification,    request, 7, handle_event_notification_cell, {user}},
        {C::error,                 push,    1, handle_error_cell,              {authenticate, user, service,
            monitoring}},
        {C::auth,                  request, 1, handle_auth_cell,               {authenticate}},
        {C::auth_chall,            push,    1, handle_auth_chall_cell,         {authenticate_chall}},
        {C::init_token,            request, 1, handle_init_token_cell,         {init_token}},
        {C::registration_key,      request, 3, handle_registration_key_cell,   {registration_key}},
        {C::auth_mfa,              request, 1, handle_auth_mfa_cell,           {authenticate_mfa}},
        {C::auth_compliance_check, push,    7, auth_compliance_check_handler,  {auth_compliance_check},
            {{7, auth_compliance_check_handler_v7}}},
        {C::list_info,             request, 1, list_info_cell_handler,         {user}},
        {C::new_serv,              push,    1, new_serv_cell_handler,          {user}},
        {C::rem_serv,              push,    1, rem_serv_cell_handler,          {user}},
        {C::new_clear,             push,    1, new_clear_cell_handler,         {user}},
        {C::rem_clear,             push,    1, rem_clear_cell_handler,         {user}},
        {C::service_info,          push,    1, service_info_cell_handler,      {user}},
        {C::decl_device_info,      request, 1, decl_device_info_cell_handler,  {user}},
        {C::conf_mfa,              request, 1, handle_conf_mfa_cell,           {authenticate_chall, authenticate_mfa,
            configure_mfa, user}},
        {C::decl_f_srv_conf,       request, 1, decl_f_srv_conf_cell_handler,   {service}},
        {C::test_conn,             push,    3, test_conn_cell_handler,         {service}},
        {C::set_srv_conf,          push,    1, default_set_srv_conf_handler,   {service}},
        {C::service_state,         push,    3, service_state_cell_handler,     {service}},
        {C::list_users,            request, 3, list_users_cell_handler,        {service}},
        {C::new_users,             push,    3, new_users_cell_handler,         {service}},
        {C::rem_users,             push,    3, rem_users_cell_handler,         {service}},
        {C::access_log,            request, 6, access_log_cell_handler,        {pre_synchronisation, service}},
    };
    // clang-format on
}

CellHandlerTable build_table() {
    log.info("Transport module initialisation");
    CellHandlerTable table;
    for (const CellRegistration& cell : build_cell_registrations()) {
        for (RfcVersion version = cell.min_rfc_version; version <= rfc::latest; ++version) {
            const auto special = cell.version_handlers.find(version);
            const CellHandler handler = special == cell.version_handlers.end() ? cell.handler : special->second;
            for (const auto state : cell.allowed_states) table[state][version][cell.command] = {handler, cell.kind};
        }
    }
    log.info("Transport module initialized.");
    return table;
}

}  // namespace

const CellHandlerTable& cell_handler_table() {
    static const CellHandlerTable table = build_table();
    return table;
}

CellHandlerMap find_cell_handlers(TransportState state, RfcVersion version) {
    const auto& versions = cell_handler_table().at(state);
    if (const auto handlers = versions.find(version); handlers != versions.end()) return handlers->second;

    log.warn("Did not find any cell handler for state {} associated to rfc version {}", to_string(state), version);
    return {};
}

}  // namespace zolvcore::network::protocol::transport
