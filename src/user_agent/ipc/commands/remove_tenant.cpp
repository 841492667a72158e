#include "base/json.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "user_agent/ipc/commands/disconnect_tenants.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "user_agent/tenant/network.hpp"
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

namespace user_agent::ipc::commands {
namespace {

using config::TenantFile;

constexpr logging::Target log{"user_agent::ipc::commands::remove_tenant"};

Task<Result<>> remove_user_tenant(std::string name, OsUser user) {
    log.info("Removing user tenant {}", name);
    const auto tenant = co_await check_local_user(name, user);
    if (!tenant) co_return fail(tenant.error());
    co_return co_await tenant::retire_tenant(*tenant, TenantFile::remove);
}

/// The tenant's onion ledger goes once the daemon has answered the deletion of everything it may hold for it.
Task<> let_onion_ledger_go(TenantHandle tenant) {
    auto data = co_await read_tenant_data(tenant);
    std::string network = config::get_tenant_network(*data);
    std::string name = data->name;
    data.release();
    auto turn = co_await network::protocol::control_commands::take_onion_turn(std::move(network), std::move(name));
    turn.machine().removed();
}

Task<Result<>> remove_service_tenant(std::string name) {
    log.info("Removing service tenant {}", name);
    const auto disconnection = co_await disconnect_service_tenant(name);
    if (!disconnection) co_return fail(disconnection.error());

    const TenantHandle tenant = co_await config::find_service_tenant(name);
    if (auto retired = co_await tenant::retire_tenant(tenant, TenantFile::remove); !retired) co_return retired;
    if (*disconnection == Disconnection::not_needed) {
        // A service that has merely lost its manager is still being served.
        co_await cleanup_service_runtime_access(tenant);
    } else {
        // The manager's acceptance of a portal may have come between its disconnection and now, and given it back its
        // tunnel. Nothing brings it back from here on, since the tenant is marked.
        co_await drop_tunnel_entry(tenant);
    }
    co_await let_onion_ledger_go(tenant);
    co_return ok;
}

Task<Result<>> remove_by_type(const IpcRequest& request) {
    if (!request.data) co_return fail("Missing data");
    const auto name = text_member(*request.data, "tenant_name");
    if (!name) co_return fail("Missing tenant_name field or not a string");
    const auto type = text_member(*request.data, "tenant_type");
    if (!type) co_return fail("Missing tenant_type field or not a string");
    log.info("User asked for removing tenant {}", *name);

    const Turn turn = co_await take_tenant_name_turn(*name);
    if (type == "user") co_return co_await remove_user_tenant(*name, request.user);
    if (type == "service") co_return co_await remove_service_tenant(*name);
    co_return fail("Invalid tenant_type");
}

}  // namespace

Task<Json> remove_tenant(const IpcRequest& request) {
    const auto removed = co_await remove_by_type(request);
    if (removed) co_await tenant::remove_unused_networks();
    co_return outcome_reply("removed", removed);
}

}  // namespace user_agent::ipc::commands
