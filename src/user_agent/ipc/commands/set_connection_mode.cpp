#include "base/json.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "user_agent/tenant/lifecycle.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;

constexpr logging::Target log{"user_agent::ipc::commands::set_connection_mode"};

struct ModeChange {
    std::string name;
    ConnectionMode mode;
};

Result<ModeChange> read_change(const Json* data) {
    if (!data) return fail("Missing data");
    const auto name = text_member(*data, "tenant_name");
    if (!name) return fail("Missing tenant_name field");
    const auto text = text_member(*data, "connection_mode");
    if (!text) return fail("Missing connection_mode field");
    const auto mode = parse_connection_mode(*text);
    if (!mode) return fail("Invalid connection_mode value");
    return ModeChange{*name, *mode};
}

Task<Result<>> authorise(const ModeChange& change, OsUser user) {
    if (co_await is_administrator(user)) co_return ok;
    const auto tenant = co_await check_local_user(change.name, user);
    if (!tenant) co_return fail(tenant.error());
    const ConnectionMode current = get_connection_mode(*co_await read_tenant_data(*tenant));
    if (is_unattended(current) || is_unattended(change.mode)) co_return fail(mode_needs_administrator);
    co_return ok;
}

/// Yields the merge patch that undoes it.
Json store_mode(TenantConfig& tenant, ConnectionMode mode) {
    Json changes{{"connection_mode", to_string(mode)}};
    if (mode == ConnectionMode::restore_last_state_on_agent_launch) {
        changes["desired_connected"] = tenant::is_enabled(tenant);
    }
    Json undo;
    for (const auto& [key, value] : changes.items()) undo[key] = std::exchange(tenant.document[key], value);
    return undo;
}

Task<Result<>> apply_change(const ModeChange& change, OsUser user) {
    const Turn turn = co_await take_tenant_name_turn(change.name);
    const TenantHandle tenant = co_await find_user_tenant(change.name);
    if (!tenant) co_return fail("Tenant does not exist");
    if (auto allowed = co_await authorise(change, user); !allowed) co_return allowed;

    const Json undo = store_mode(*co_await write_tenant_data(tenant), change.mode);
    if (const auto saved = co_await save_config_locked(tenant); !saved) {
        log.error("Failed to save tenant connection mode for {}: {}", change.name, saved.error());
        (co_await write_tenant_data(tenant))->document.merge_patch(undo);
        co_return fail("Failed to save tenant configuration");
    }
    co_return ok;
}

}  // namespace

Task<Json> set_connection_mode(const IpcRequest& request) {
    const auto change = read_change(request.data);
    if (!change) co_return outcome_reply("updated", fail(change.error()));
    const auto applied = co_await apply_change(*change, request.user);
    if (!applied) co_return outcome_reply("updated", applied);
    co_return Json{{"updated", true}, {"tenant_name", change->name}, {"connection_mode", to_string(change->mode)}};
}

}  // namespace user_agent::ipc::commands
