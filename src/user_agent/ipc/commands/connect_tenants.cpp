#include "base/text.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "user_agent/tenant/connection.hpp"
#include "user_agent/tenant/lifecycle.hpp"

namespace user_agent::ipc::commands {
namespace {

constexpr logging::Target log{"user_agent::ipc::commands::connect_tenants"};

Task<Result<>> connect_if_idle(TenantHandle tenant, std::string name) {
    if (co_await tenant::get_tenant_status(tenant) != tenant::TenantStatus::disconnected) {
        log.warn("Unable to connect {}: tenant already active", name);
        co_return fail("Tenant already active");
    }
    if (!co_await tenant::connect_tenant(tenant)) {
        log.warn("Unable to connect {} : tenant not initialized", name);
        co_return fail("Tenant not initialized");
    }
    co_return ok;
}

Task<Result<>> connect_user_tenant(std::string name, OsUser user) {
    const auto tenant = co_await check_local_user(name, user);
    if (!tenant) co_return fail(tenant.error());
    if (const auto connected = co_await connect_if_idle(*tenant, name); !connected) co_return connected;

    (co_await write_tenant_data(*tenant))->document["desired_connected"] = true;
    co_await save_or_log(*tenant, log);
    co_return ok;
}

Task<Result<>> connect_service_tenant(std::string name) {
    // A removal under way has withdrawn the service already, and would leave it published.
    const Turn turn = co_await take_tenant_name_turn(name);
    if (const auto tenant = co_await config::find_service_tenant(name)) {
        co_return co_await connect_if_idle(tenant, name);
    }
    log.warn("Unable to connect {} : tenant does not exist", name);
    co_return fail("Tenant does not exist");
}

}  // namespace

Task<Json> connect_tenants(const IpcRequest& request) {
    const auto list = read_tenant_list(request.data);
    if (!list) co_return outcome_reply("connect_tenants", fail(list.error()));
    const std::string type = to_ascii_lower(list->tenant_type);
    if (type != "user" && type != "service") {
        co_return outcome_reply("connect_tenants", fail("Invalid tenant_type value"));
    }

    Json items = Json::array();
    for (const Json& element : list->names) {
        const auto name = tenant_name(element, "connect_tenants", log);
        if (!name) continue;
        log.info("User asked for connecting tenant {}", *name);
        auto connecting = type == "user" ? connect_user_tenant(*name, request.user) : connect_service_tenant(*name);
        items.push_back(acknowledgement(*name, co_await std::move(connecting)));
    }
    co_return Json{{"tenants", std::move(items)}};
}

}  // namespace user_agent::ipc::commands
