#include "user_agent/ipc/gui_tenants.hpp"

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "logging/debug_form.hpp"
#include "user_agent/tenant/connection.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/ipc/gui_sessions.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::ipc {
namespace {

using config::ConnectionMode;
using tenant::TenantStatus;

constexpr logging::Target log{"user_agent::ipc::ipc"};

Task<Turn> take_turn(const OsUser& user) {
    static auto* const turns = new KeyedMutex;
    co_return co_await turns->lock(logging::debug_form(user));
}

Task<std::vector<TenantHandle>> list_user_tenants() {
    co_return (co_await read_repository())->user_tenants;
}

bool follows_client_of(const TenantConfig& tenant, const OsUser& user) {
    return config::get_local_user(tenant) == user && follows_graphical_client(config::get_connection_mode(tenant));
}

bool is_wanted_at_launch(const TenantConfig& tenant) {
    return config::get_connection_mode(tenant) == ConnectionMode::always_connect_on_agent_launch ||
           bool_member(tenant.document, "desired_connected") == true;
}

Task<> connect_for_client(TenantHandle handle, OsUser user) {
    auto record = co_await read_tenant_data(handle);
    if (!has_gui_session(user) || !follows_client_of(*record, user)) co_return;
    const bool has_checks = config::get_smart_switch_data(*record).has_value();
    const bool is_wanted = is_wanted_at_launch(*record);
    record.release();

    if (has_checks) co_return co_await network::protocol::transport::compliance::run_smart_switch_checks(handle);
    if (!is_wanted) co_return;
    if (co_await tenant::get_tenant_status(handle) == TenantStatus::disconnected) {
        co_await tenant::connect_tenant(handle);
    }
}

/// `desired_connected` stays as it is, for the client's next launch.
Task<> disconnect_agent_launch_tenants(OsUser user) {
    const Turn turn = co_await take_turn(user);
    for (const auto& handle : co_await list_user_tenants()) {
        if (!follows_client_of(*co_await read_tenant_data(handle), user)) continue;
        if (co_await tenant::get_tenant_status(handle) == TenantStatus::disconnected) continue;
        if (has_gui_session(user)) co_return;
        co_await tenant::disconnect_tenant(handle);
    }
}

Task<> gui_session_closed_subscriber(GuiSessionClosedEvent event) {
    log.debug("Last GUI IPC session closed for user {}, disconnecting agent-launch tenants",
              logging::debug_form(event.user));
    // Apart, so that one user's wait for their turn holds up nobody else.
    spawn(disconnect_agent_launch_tenants(std::move(event.user)));
    co_return;
}

}  // namespace

Task<> connect_agent_launch_tenants(OsUser user) {
    const Turn turn = co_await take_turn(user);
    for (const auto& handle : co_await list_user_tenants()) co_await connect_for_client(handle, user);
}

void start_gui_session_closed_subscriber() {
    pub_sub::spawn_subscriber<GuiSessionClosedEvent>(gui_session_closed_subscriber);
}

}  // namespace user_agent::ipc
