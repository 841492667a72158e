#include "user_agent/ipc/commands/disconnect_tenants.hpp"

#include "base/text.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "user_agent/tenant/connection.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;
using namespace network::protocol::control_commands;
using tenant::TenantStatus;

constexpr logging::Target log{"user_agent::ipc::commands::disconnect_tenants"};

/// Empty for a portal, and until the daemon has published the service.
std::string published_onion_address(const TenantConfig& tenant) {
    const ServiceTenantData& service = *tenant.service();
    return service.is_portal_service ? "" : std::string{trim(service.onion_address)};
}

Task<Disconnection> disconnect_user_tenant(TenantHandle handle) {
    if (co_await tenant::get_tenant_status(handle) == TenantStatus::disconnected) {
        log.warn("Tenant already disconnected!");
        co_return Disconnection::not_needed;
    }
    auto tenant = co_await write_tenant_data(handle);
    tenant->user()->mfa_state = MfaState::none;
    tenant->document["desired_connected"] = false;
    tenant::set_enabled(*tenant, false);
    const auto connection = tenant->connection;
    tenant.release();

    co_await network::connection::close_with_no_reconnection(connection);
    // The connection's end would do this too, but may be seconds away.
    co_await tenant::withdraw_grants(handle, connection);
    co_await save_or_log(handle, log);
    co_return Disconnection::done;
}

Json item_for(const std::string& name, const Result<Disconnection>& outcome) {
    if (!outcome) return acknowledgement(name, fail(outcome.error()));
    Json item = acknowledgement(name, ok);
    if (*outcome == Disconnection::not_needed) item["warning"] = "Tenant is already disconnected";
    return item;
}

Task<Json> disconnect_one(std::string type, std::string name, OsUser user) {
    if (type == "service") {
        // An edit under way would publish the service again.
        const Turn turn = co_await take_tenant_name_turn(name);
        co_return item_for(name, co_await disconnect_service_tenant(name));
    }
    if (type != "user") {
        log.error("Invalid tenant_type: {}", type);
        co_return item_for(name, fail("Invalid tenant_type"));
    }
    const auto tenant = co_await check_local_user(name, user);
    if (!tenant) co_return Json{{"tenant_name", name}, {"ack", false}, {"warning", tenant.error().text}};
    log.info("User asked for disconnecting tenant {}", name);
    co_return item_for(name, co_await disconnect_user_tenant(*tenant));
}

}  // namespace

Task<Json> disconnect_tenants(const IpcRequest& request) {
    log.debug("Disconnecting tenants callback");
    const auto list = read_tenant_list(request.data);
    if (!list) co_return outcome_reply("disconnect_tenants", fail(list.error()));
    log.debug("User asked for disconnecting tenants of type {}", list->tenant_type);

    Json items = Json::array();
    for (const Json& element : list->names) {
        const auto name = tenant_name(element, "disconnect_tenants", log);
        if (name) items.push_back(co_await disconnect_one(list->tenant_type, *name, request.user));
    }
    co_return Json{{"tenants", std::move(items)}};
}

Task<Result<Disconnection>> disconnect_service_tenant(std::string name) {
    log.info("disconnect_service_tenant: User asked for disconnecting service tenant {}", name);
    const TenantHandle tenant = co_await find_service_tenant(name);
    if (!tenant) {
        log.debug("disconnect_service_tenant: Service tenant not found, returning ack false");
        co_return fail("Tenant does not exist");
    }
    if (co_await tenant::get_tenant_status(tenant) == TenantStatus::disconnected) {
        log.warn("disconnect_service_tenant: Tenant already disconnected!");
        co_return Disconnection::not_needed;
    }
    const std::string onion_address = published_onion_address(*co_await read_tenant_data(tenant));
    const ConnectionHandle control = co_await get_tenant_control_connection(tenant);
    if (!onion_address.empty() && !control) {
        const auto refusal =
            fail("Commands connection not available; cannot clean up service runtime access for {}", name);
        log.warn("{}", refusal.error());
        co_return refusal;
    }

    // The connection first, or it could publish the service again.
    co_await tenant::turn_tenant_off(tenant);
    co_await cleanup_service_runtime_access(tenant);
    co_return Disconnection::done;
}

Task<> cleanup_service_runtime_access(TenantHandle handle) {
    co_await drop_tunnel_entry(handle);
    co_await withdraw_onion_service(handle);
}

Task<> withdraw_onion_service(TenantHandle handle) {
    auto tenant = co_await read_tenant_data(handle);
    std::string name = tenant->name;
    std::string network = get_tenant_network(*tenant);
    const bool is_portal = tenant->service()->is_portal_service;
    tenant.release();
    if (is_portal || !co_await get_tenant_control_connection(handle)) co_return;

    // The address is read under the turn, so that an answer in flight cannot record one after it.
    auto turn = co_await take_onion_turn(network, name);
    // By its handle: a tenant being removed is no longer found by its name, yet its record names what it published.
    const auto view = co_await onion_tenant_view(handle);
    co_await event_handler::control::carry_out_onion_actions(turn, turn.machine().withdraw(view), log);
}

Task<> drop_tunnel_entry(TenantHandle handle) {
    const ServiceTenantData service = *(co_await read_tenant_data(handle))->service();
    if (service.is_portal_service) co_await tunnel::tunnels().remove_tunnel_service(service.uuid);
}

}  // namespace user_agent::ipc::commands
