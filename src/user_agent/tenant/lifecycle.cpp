#include "user_agent/tenant/lifecycle.hpp"

#include "base/json.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/hosts_file/hosts_file.hpp"
#include "user_agent/services/keys.hpp"
#include "user_agent/services/services.hpp"
#include "user_agent/tenant/connection.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/network/protocol/transport/cell/system_events.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using namespace network::connection;
using namespace network::protocol::transport;

constexpr logging::Target log{"user_agent::tenant::lifecycle"};

/// Of two connections built at once for a tenant, one could be launched and then be lost from its record.
Task<Turn> take_building_turn() {
    static Mutex building;
    return building.lock();
}

Task<std::optional<SavePayload>> prepare_status_save(TenantHandle tenant) {
    auto payload = co_await prepare_config_save(tenant);
    if (payload) co_return std::move(*payload);
    log.error("Failed to prepare data for saving tenant to disk: {}", payload.error());
    co_return std::nullopt;
}

Task<bool> write_status(const SavePayload& payload) {
    const auto written = co_await write_config_file(payload);
    if (written) {
        log.debug("Successfully rewrote configuration file for changing tenant status");
    } else {
        log.error("Failed to rewrite configuration file for changing tenant status: {}", written.error());
    }
    co_return written.has_value();
}

Task<bool> save_tenant_status(TenantHandle tenant) {
    const auto payload = co_await prepare_status_save(tenant);
    if (!payload) co_return false;
    co_return co_await write_status(*payload);
}

/// One step, so that no launch finds the tenant still enabled behind the close.
Task<> disable_and_close(const TenantWriteAccess& tenant) {
    set_enabled(*tenant, false);
    if (tenant->connection) close_with_no_reconnection(*co_await acquire_read_owned(tenant->connection));
}

Task<> ensure_network_of(TenantHandle tenant) {
    const std::string network = get_tenant_network(*co_await read_tenant_data(tenant));
    if (const auto added = co_await networks_handler::add_network(network)) {
        log.info("Ensured network {} before connecting tenant", network);
    } else {
        log.error("Unable to ensure network {} before connecting tenant: {}", network, added.error());
    }
}

/// A machine is one user at a time to a manager. The tenant itself is among them, and so starts afresh.
Task<> disconnect_users_of_same_manager(TenantHandle tenant) {
    const auto manager = get_manager_onion_address(*co_await read_tenant_data(tenant));
    if (!manager) co_return;

    const auto users = (co_await read_repository())->user_tenants;
    for (const TenantHandle& handle : users) {
        auto user = co_await read_tenant_data(handle);
        if (!user->connection || get_manager_onion_address(*user) != manager) continue;
        user.release();
        co_await disconnect_tenant(handle);
    }
}

/// Nothing until the manager has named its organisation on that connection.
Task<std::optional<KeyOwner>> key_owner_of(TenantHandle tenant, ConnectionHandle connection) {
    if (!connection) co_return std::nullopt;
    const auto username = get_authentication_username(*co_await read_tenant_data(tenant));
    const auto access = co_await read_connection(connection);
    const TransportData* transport = transport_data(*access);
    if (!username || !transport || !transport->organisation_id) co_return std::nullopt;
    co_return KeyOwner{*username, *transport->organisation_id};
}

/// Subscriptions go by name, so they must not be left to the connection's end: by then a successor may bear it.
void unsubscribe_from_system_events(TenantConfig& tenant) {
    compliance::unsubscribe_smart_switch(tenant);
    cell::apply_event_subscriptions(tenant, {});
}

}  // namespace

Task<bool> init_transport_connection(TenantHandle handle) {
    if ((co_await read_tenant_data(handle))->removed) co_return false;
    if (!co_await ensure_tenant_connection(handle)) co_return false;

    set_enabled(*co_await write_tenant_data(handle), true);
    const auto payload = co_await prepare_status_save(handle);
    if (!payload) co_return false;
    // A disconnection may have come meanwhile; its save follows ours.
    const bool is_launched = co_await launch_if_enabled(handle);
    if (!co_await write_status(*payload)) co_return false;
    co_return is_launched;
}

Task<bool> connect_tenant(TenantHandle tenant) {
    // Or the network that went with the tenant would come back.
    if ((co_await read_tenant_data(tenant))->removed) co_return false;
    co_await ensure_network_of(tenant);

    const TenantType type = (co_await read_tenant_data(tenant))->tenant_type;
    if (type == TenantType::user) co_await disconnect_users_of_same_manager(tenant);
    co_return co_await init_transport_connection(tenant);
}

Task<bool> disconnect_tenant(TenantHandle handle) {
    auto tenant = co_await write_tenant_data(handle);
    // Its id may be another tenant's by now.
    if (tenant->removed) co_return false;
    co_await disable_and_close(tenant);
    const auto id = tenant->id;
    tenant.release();

    co_await services::remove_tenant_services(id);
    co_return co_await save_tenant_status(handle);
}

Task<Result<>> retire_tenant(TenantHandle handle, TenantFile file) {
    auto tenant = co_await read_tenant_data(handle);
    if (tenant->removed) co_return fail("No such tenant");
    const std::string name = tenant->name;
    const TenantType type = tenant->tenant_type;
    const auto connection = tenant->connection;
    tenant.release();

    if (const auto deleted = co_await delete_tenant(name, type, file); !deleted) co_return deleted;
    unsubscribe_from_system_events(*co_await write_tenant_data(handle));
    if (type == TenantType::user) co_await withdraw_grants(handle, connection);
    co_return ok;
}

Task<> withdraw_grants(TenantHandle handle, ConnectionHandle connection) {
    const auto owner = co_await key_owner_of(handle, connection);
    auto tenant = co_await write_tenant_data(handle);
    const std::string network = get_tenant_network(*tenant);
    const auto id = tenant->id;
    if (!tenant->removed) {
        // It fails only for a tenant that was never granted anything.
        std::ignore = (co_await acquire_write_owned(tenant.repository->services))->remove_tenant(id);
    }
    tenant.release();

    // The keys before the slow steps, during which a new connection could load its own.
    co_await services::withdraw_private_keys(network, id, owner);
    co_await services::update_routes();
    co_await hosts_file::update_hosts_file();
}

Task<> turn_tenant_off(TenantHandle tenant) {
    co_await disable_and_close(co_await write_tenant_data(tenant));
    co_await save_tenant_status(tenant);
}

Task<bool> ensure_tenant_connection(TenantHandle handle) {
    const Turn turn = co_await take_building_turn();
    auto tenant = co_await read_tenant_data(handle);
    if (tenant->connection) co_return true;

    const auto port = co_await gateway_port_of(handle);
    if (!port) {
        log.warn("Unable to initialize transport connection for tenant {}. No gateway port for network {}",
                 tenant->name, get_tenant_network(*tenant));
        co_return false;
    }
    log.info("Initializing transport connection for tenant {}", tenant->name);
    tenant.release();
    co_return co_await set_tenant_connection_endpoint(handle, *port) != nullptr;
}

Task<bool> rebuild_tenant_connection(TenantHandle tenant, std::uint16_t gateway_port) {
    const Turn turn = co_await take_building_turn();
    const auto previous = (co_await read_tenant_data(tenant))->connection;
    const auto next = co_await set_tenant_connection_endpoint(tenant, gateway_port);
    // Only now: while it was in the record, somebody could still have launched it.
    if (previous) co_await close_with_no_reconnection(previous);
    co_return next || previous;
}

Task<bool> launch_if_enabled(TenantHandle handle) {
    const auto tenant = co_await write_tenant_data(handle);
    if (!is_enabled(*tenant) || !tenant->connection) co_return false;
    spawn_connection_task(tenant->connection, *co_await acquire_write_owned(tenant->connection));
    co_return true;
}

bool is_enabled(const TenantConfig& tenant) {
    return !tenant.removed && bool_member(tenant.document, "enabled") == true;
}

void set_enabled(TenantConfig& tenant, bool enabled) {
    if (tenant.document.is_object()) tenant.document["enabled"] = enabled;
}

Task<std::optional<std::uint16_t>> gateway_port_of(TenantHandle tenant) {
    const std::string network = get_tenant_network(*co_await read_tenant_data(tenant));
    co_return networks_handler::get_network_gateway_port(*co_await read_networks(), network);
}

}  // namespace user_agent::tenant
