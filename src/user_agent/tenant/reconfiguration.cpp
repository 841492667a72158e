#include "user_agent/tenant/reconfiguration.hpp"

#include "logging/debug_form.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/ipc/commands/common.hpp"
#include "user_agent/ipc/commands/disconnect_tenants.hpp"
#include "user_agent/ipc/publishers.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using network::protocol::control_commands::hidden_service_of;
using network::protocol::control_commands::OnionTurn;
using network::protocol::control_commands::take_onion_turn;
using network::protocol::transport::ServiceReconfigurationEvent;

constexpr logging::Target subscriber_log{"user_agent::tenant::lifecycle"};
constexpr logging::Target log{"user_agent::tenant::reconfiguration"};

void store_portal_fields(TenantConfig& tenant, const ServiceReconfigurationEvent& event) {
    const auto type = event.portal_service_type.value_or(PortalServiceType::none);
    const bool has_credentials = event.has_portal_credentials.value_or(false);
    if (auto& portal = tenant.service()->portal_configuration) {
        portal->service_type = type;
        portal->has_portal_credentials = has_credentials;
    } else {
        log.error("Unable to edit portal configuration for tenant '{}'", tenant.name);
    }
    tenant.document["portal_service_type"] = to_string(type);
    tenant.document["has_portal_credentials"] = has_credentials;
}

void store_new_address(TenantConfig& tenant, const ServiceReconfigurationEvent& event) {
    ServiceTenantData& service = *tenant.service();
    log.info(
        "Applying service reconfiguration for service tenant '{}' on network '{}': Old IP: {}, Old Port: {}, Old "
        "vPort: {}. New IP: {}, New Port: {}, New vPort: {}",
        tenant.name, get_tenant_network(tenant), service.ip, service.port, logging::debug_form(service.virtual_port),
        event.ip, event.port, event.virtual_port);

    service.ip = event.ip;
    service.port = event.port;
    service.virtual_port = event.virtual_port;
    if (service.is_portal_service) store_portal_fields(tenant, event);
    set_service_address_fields(tenant.document, event.ip, event.port, event.virtual_port, std::nullopt);
}

Task<> save_new_address(TenantHandle tenant, std::string name) {
    const auto payload = co_await prepare_config_save(tenant);
    if (!payload) {
        log.error("Failed to prepare tenant configuration save for '{}' after service reconfiguration: {}", name,
                  payload.error());
        co_return;
    }
    log.debug("Attempting to save tenant configuration for '{}'", name);
    if (const auto written = co_await write_config_file(*payload)) {
        log.info("Successfully saved updated configuration for tenant '{}'", name);
    } else {
        log.error("Failed to save tenant configuration for '{}' after service reconfiguration: {}", name,
                  written.error());
    }
    log.debug("Finished saving tenant configuration for '{}'", name);
}

Task<> move_tunnel_entry(const std::string& name, const ServiceTenantData& service) {
    if (!co_await tunnel::tunnels().move_tunnel_service(service.uuid, service.ip, service.port)) {
        log.error("Failed to edit tunnel configuration for portal service '{}'", name);
    }
}

Task<> move_onion_service(OnionTurn& turn, const std::string& name, const std::string& network,
                          const ServiceTenantData& service) {
    if (service.onion_address.empty()) {
        log.warn(
            "Old onion address was empty for tenant '{}'. Cannot update zolvnet routing without an address to delete.",
            name);
        co_return;
    }
    const auto moved = hidden_service_of(name, service);
    const auto subject = fmt::format("for tenant '{}' on network '{}'", name, network);
    log.debug("Attempting to update zolvnet hidden service routing {}", subject);
    if (const auto queued = co_await update_hidden_service(turn, service.onion_address, moved)) {
        log.info("Successfully queued zolvnet hidden service update {}", subject);
    } else {
        log.error("Failed to update zolvnet hidden service routing {}: {}", subject, queued.error());
    }
    log.debug("Finished attempting to update zolvnet hidden service routing {}", subject);
}

Task<> apply_service_reconfiguration(TenantHandle handle, ServiceReconfigurationEvent event) {
    const std::string& name = event.tenant_id;
    store_new_address(*co_await write_tenant_data(handle), event);
    co_await save_new_address(handle, name);

    const std::string network = get_tenant_network(*co_await read_tenant_data(handle));
    // The address to delete is read under the turn, so that no answer in flight changes it meanwhile.
    auto turn = co_await take_onion_turn(network, name);
    auto tenant = co_await read_tenant_data(handle);
    // Its removal has withdrawn the service, which must not come back.
    if (tenant->removed) co_return;
    const ServiceTenantData service = *tenant->service();
    tenant.release();

    if (service.is_portal_service) {
        co_await move_tunnel_entry(name, service);
    } else {
        co_await move_onion_service(turn, name, network, service);
    }
    turn.release();
    const TenantStatus status = co_await get_tenant_status(handle);
    co_await ipc::publish_tenants_event(name, service.manager_onion_address, status);
}

/// Null after logging why.
Task<TenantHandle> find_reconfigured_tenant(std::string name) {
    const TenantHandle tenant = co_await find_tenant(name);
    if (!tenant) {
        subscriber_log.error("[Subscriber] No service tenant found with name '{}' to apply service reconfiguration.",
                             name);
        co_return nullptr;
    }
    if (!(co_await read_tenant_data(tenant))->service()) {
        subscriber_log.error("[Subscriber] Tenant '{}' exists but is not a service tenant.", name);
        co_return nullptr;
    }
    subscriber_log.debug("[Subscriber] Found tenant '{}', applying reconfiguration.", name);
    co_return tenant;
}

}  // namespace

Task<> service_reconfiguration_subscriber(ServiceReconfigurationEvent event) {
    const std::string& name = event.tenant_id;
    subscriber_log.info("[Subscriber] Received ServiceReconfigurationEvent for tenant_id: {}", name);
    subscriber_log.debug("[Subscriber] Task spawned for tenant_id: {}", name);
    const TenantHandle tenant = co_await find_reconfigured_tenant(name);
    if (!tenant) co_return;

    if (event.deactivate) {
        subscriber_log.debug("[Subscriber] Applying deactivation for tenant '{}'.", name);
        // An edit under way would publish the service again.
        const Turn turn = co_await ipc::commands::take_tenant_name_turn(name);
        co_await disconnect_tenant(tenant);
        // Taken down, the service must be out of reach, as after a disconnection by a client. A portal keeps its
        // tunnel entry.
        co_await ipc::commands::withdraw_onion_service(tenant);
        subscriber_log.debug("[Subscriber] Disconnected tenant '{}'.", name);
    } else {
        subscriber_log.debug("[Subscriber] Applying reconfiguration for tenant '{}'.", name);
        co_await apply_service_reconfiguration(tenant, event);
        subscriber_log.debug("[Subscriber] Finished applying reconfiguration for tenant '{}'.", name);
    }
}

}  // namespace user_agent::tenant
