#include "user_agent/ipc/ipc.hpp"

#include "user_agent/ipc/admission.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/connection_events.hpp"
#include "user_agent/ipc/events.hpp"
#include "user_agent/ipc/gui_tenants.hpp"
#include "user_agent/ipc/mfa_commands.hpp"
#include "user_agent/ipc/network_commands.hpp"
#include "user_agent/ipc/network_events.hpp"
#include "user_agent/ipc/proxy_commands.hpp"
#include "user_agent/ipc/settings_commands.hpp"
#include "user_agent/ipc/status_commands.hpp"
#include "user_agent/ipc/traceability_command.hpp"
#include "zolvcore/ipc/server.hpp"

namespace user_agent::ipc {
namespace {

CommandTable command_table() {
    // clang-format off
    return {
        {"connection",                      connection},
        {"disconnection",                   disconnection},
        {"get_version",                     get_version},
        {"get_all_settings",                get_all_settings},
        {"set_setting",                     set_setting},
        {"get_proxy",                       get_proxy},
        {"set_proxy",                       set_proxy},
        {"save_proxy",                      save_proxy},
        {"save_traceability_logger_config", save_traceability_logger_config},
        {"get_services",                    get_services},
        {"get_networks_status",             get_networks_status},
        {"get_darknet_state",               get_darknet_state},
        {"get_connector_status",            get_connector_status},
        {"restart_network",                 restart_network},
        {"remove_network",                  remove_network},
        {"configure_mfa",                   configure_mfa},
        {"authenticate_with_mfa",           authenticate_with_mfa},
        {"add_tenant",                      commands::add_tenant},
        {"get_tenants",                     commands::get_tenants},
        {"edit_tenant",                     commands::edit_tenant},
        {"remove_tenant",                   commands::remove_tenant},
        {"connect_tenants",                 commands::connect_tenants},
        {"disconnect_tenants",              commands::disconnect_tenants},
        {"set_connection_mode",             commands::set_connection_mode},
        {"set_authentication_audit",        commands::set_authentication_audit},
    };
    // clang-format on
}

}  // namespace

Task<> ipc_server_task() {
    start_connection_status_subscriber();
    start_network_event_subscribers();
    start_gui_session_closed_subscriber();
    co_await run_ipc_server({command_table(), subscription_table()});
}

}  // namespace user_agent::ipc
