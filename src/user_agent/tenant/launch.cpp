#include "user_agent/tenant/launch.hpp"

#include <set>

#include "base/json.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "user_agent/tenant/smart_switch.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/ipc/gui_sessions.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using namespace network::protocol::transport::compliance;

enum class Action : std::uint8_t { skip, turn_off, follow_smart_switch, connect_as_user, connect_as_service };

/// The managers to which a user has been connected in this pass.
using Managers = std::set<std::string>;

Action decide_for_user(const TenantConfig& tenant, bool has_gui) {
    const bool is_desired = bool_member(tenant.document, "desired_connected") == true;
    switch (get_connection_mode(tenant)) {
        case ConnectionMode::always_connect_on_system_startup: return Action::connect_as_user;
        case ConnectionMode::always_connect_on_agent_launch:
            return has_gui ? Action::connect_as_user : Action::turn_off;
        case ConnectionMode::restore_last_state_on_agent_launch:
            return has_gui && is_desired ? Action::connect_as_user : Action::turn_off;
        case ConnectionMode::manual_control_only: return is_enabled(tenant) ? Action::connect_as_user : Action::skip;
    }
    std::unreachable();
}

Action decide(const TenantConfig& tenant, bool has_gui) {
    if (tenant.tenant_type == TenantType::service) {
        return is_enabled(tenant) ? Action::connect_as_service : Action::skip;
    }
    return get_smart_switch_data(tenant) ? Action::follow_smart_switch : decide_for_user(tenant, has_gui);
}

/// The port may have become known since the tenant was loaded, with nobody subscribed to hear of it.
Task<bool> has_connection_by_now(TenantHandle tenant) {
    if (co_await gateway_port_of(tenant)) co_await ensure_tenant_connection(tenant);
    co_return (co_await read_tenant_data(tenant))->connection != nullptr;
}

/// Likewise it may have changed, and the connection built at loading would then lead nowhere.
Task<> replace_outdated_connection(TenantHandle tenant) {
    const auto connection = (co_await read_tenant_data(tenant))->connection;
    if (!connection) co_return;
    const auto built_for = (co_await read_connection(connection))->port;
    const auto port = co_await gateway_port_of(tenant);
    if (port && *port != built_for) co_await rebuild_tenant_connection(tenant, *port);
}

Task<> follow_smart_switch(TenantHandle tenant) {
    subscribe_smart_switch(*co_await write_tenant_data(tenant));
    co_await run_smart_switch_checks_if_attended(tenant);
}

Task<> connect_as_user(TenantHandle tenant, Managers& managers) {
    const auto manager = get_manager_onion_address(*co_await read_tenant_data(tenant));
    if (!manager || managers.contains(*manager)) co_return co_await turn_tenant_off(tenant);

    set_enabled(*co_await write_tenant_data(tenant), true);
    if (!co_await has_connection_by_now(tenant)) co_return;
    if (co_await init_transport_connection(tenant)) managers.insert(*manager);
}

Task<> connect_as_service(TenantHandle tenant) {
    const auto manager = get_manager_onion_address(*co_await read_tenant_data(tenant));
    if (!manager) co_return co_await turn_tenant_off(tenant);
    if (co_await has_connection_by_now(tenant)) co_await launch_if_enabled(tenant);
}

Task<> launch_tenant_at_start(TenantHandle tenant, Managers& managers, bool has_gui) {
    co_await replace_outdated_connection(tenant);
    const Action action = decide(*co_await read_tenant_data(tenant), has_gui);
    switch (action) {
        case Action::skip: break;
        case Action::turn_off: co_await turn_tenant_off(tenant); break;
        case Action::follow_smart_switch: co_await follow_smart_switch(tenant); break;
        case Action::connect_as_user: co_await connect_as_user(tenant, managers); break;
        case Action::connect_as_service: co_await connect_as_service(tenant); break;
    }
}

}  // namespace

Task<> launch_tenants_at_start() {
    Managers managers;
    const bool has_gui = ipc::has_any_gui_session();
    for (const TenantHandle& tenant : co_await list_tenants()) {
        co_await launch_tenant_at_start(tenant, managers, has_gui);
    }
}

}  // namespace user_agent::tenant
