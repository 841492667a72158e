#include "base/json.hpp"
#include "base/net/address.hpp"
#include "logging/debug_form.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;
using network::protocol::control_commands::hidden_service_of;
using network::protocol::control_commands::take_onion_turn;

constexpr logging::Target log{"user_agent::ipc::commands::edit_tenant"};

/// Where a service listens, and the port under which it is offered.
struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> virtual_port;

    bool operator==(const Endpoint&) const = default;
};

struct Edit {
    std::string name;
    Endpoint endpoint;
};

Result<Edit> read_edit(const Json& data) {
    constexpr auto missing = "An information is missing";
    const auto name = text_member(data, "tenant_name");
    const auto ip = text_member(data, "ip_address");
    const auto port = integer_member<std::uint16_t>(data, "port");
    const auto virtual_port = read_optional_port(data, "virtual_port", missing);
    if (!name || !ip || !port || !virtual_port) return fail(missing);

    log.debug("New virtual port: {}", logging::debug_form(*virtual_port));
    if (!Ipv4::parse(*ip)) return fail("IP address bad formatted");
    return Edit{*name, {*ip, *port, *virtual_port}};
}

Endpoint endpoint_of(const TenantConfig& tenant) {
    const ServiceTenantData& service = *tenant.service();
    return {service.ip, service.port, service.virtual_port};
}

void store_endpoint(TenantConfig& tenant, const Endpoint& endpoint) {
    ServiceTenantData& service = *tenant.service();
    service.ip = endpoint.ip;
    service.port = endpoint.port;
    service.virtual_port = endpoint.virtual_port;
    tenant.document.erase("virtual_port");
    set_service_address_fields(tenant.document, endpoint.ip, endpoint.port, endpoint.virtual_port, std::nullopt);
}

/// Stores the endpoint and, but for a portal, whose tunnel follows the declaration to the manager, moves the onion
/// service to it. Both under the tenant's onion turn, so that an answer in flight is judged by the new endpoint, and no
/// answer changes the address to delete meanwhile.
Task<Result<>> move_service(TenantHandle handle, Endpoint endpoint) {
    auto tenant = co_await read_tenant_data(handle);
    const bool is_portal = tenant->service()->is_portal_service;
    std::string network = get_tenant_network(*tenant);
    std::string name = tenant->name;
    tenant.release();

    auto turn = co_await take_onion_turn(std::move(network), std::move(name));
    if (!is_portal) {
        tenant = co_await read_tenant_data(handle);
        const std::string onion_address = tenant->service()->onion_address;
        ServiceTenantData service = *tenant->service();
        service.ip = endpoint.ip;
        service.port = endpoint.port;
        service.virtual_port = endpoint.virtual_port;
        const auto moved = hidden_service_of(tenant->name, service);
        tenant.release();

        if (const auto queued = co_await update_hidden_service(turn, onion_address, moved); !queued) {
            log.error("Failed to update Zolvane hidden service routing: {}", queued.error());
            co_return fail("Failed to update Zolvane hidden service routing");
        }
        log.debug("hidden service updated successfully forwarded to Zolvane manager");
    }
    store_endpoint(*co_await write_tenant_data(handle), endpoint);
    co_return ok;
}

bool changes(const Endpoint& requested, const Endpoint& before) {
    const bool moves_front = requested.virtual_port && requested.virtual_port != before.virtual_port;
    return requested.ip != before.ip || requested.port != before.port || moves_front;
}

/// The daemon, the record and the file all end up with the new endpoint, or all with the old.
Task<Result<>> apply_edit(TenantHandle tenant, Edit edit) {
    auto record = co_await read_tenant_data(tenant);
    const Endpoint before = endpoint_of(*record);
    if (record->service()->name.empty()) log.debug("Service name is empty, taking tenant name as service name");
    record.release();
    if (!changes(edit.endpoint, before)) co_return fail("No change");
    log.debug("Unlocking tenant {} after editing", edit.name);
    // Without a virtual port the front port moves to the port, and the record's with it: it is the one that the
    // manager is told, and that the next publication serves.
    if (!edit.endpoint.virtual_port) edit.endpoint.virtual_port = edit.endpoint.port;

    if (auto moved = co_await move_service(tenant, edit.endpoint); !moved) co_return moved;
    log.debug("Saving tenant configuration for {}", edit.name);
    if (const auto saved = co_await save_config_locked(tenant); !saved) {
        log.error("Failed to save tenant configuration: {}", saved.error());
        co_await move_service(tenant, before);
        co_return fail("Failed to save tenant configuration");
    }
    log.debug("Tenant configuration saved successfully");
    co_return ok;
}

Task<Result<>> edit_service_tenant(const Json& data) {
    log.debug("Editing service tenant configuration");
    const auto edit = read_edit(data);
    if (!edit) co_return fail(edit.error());

    const Turn turn = co_await take_tenant_name_turn(edit->name);
    const TenantHandle tenant = co_await find_service_tenant(edit->name);
    if (!tenant) co_return fail("Service not found");
    log.debug("Locking tenant {} for editing", edit->name);
    const ConnectionHandle connection = (co_await read_tenant_data(tenant))->connection;
    if (!connection) co_return fail("No connection available for tenant");

    if (auto applied = co_await apply_edit(tenant, *edit); !applied) co_return applied;
    co_await network::protocol::transport::send_decl_f_srv_conf(connection);
    log.debug("Successfully updated network config for {}. edit service tenant done", edit->name);
    co_return ok;
}

Task<Result<>> edit_by_type(const Json* data) {
    if (!data) co_return fail("Missing data");
    if (!find_member(*data, "tenant_type")) co_return fail("Missing tenant_type field");
    const auto type = text_member(*data, "tenant_type");
    if (type == "service") co_return co_await edit_service_tenant(*data);
    co_return fail(type == "user" ? "User tenant type is not supported yet" : "Unknown tenant type");
}

}  // namespace

Task<Json> edit_tenant(const IpcRequest& request) {
    co_return outcome_reply("edited", co_await edit_by_type(request.data));
}

}  // namespace user_agent::ipc::commands
