// Declares a published service to its manager. For a portal service the acceptance says which tunnel carries it.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/service_configuration.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using namespace cell;

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::decl_f_srv_conf::decl_f_srv_conf"};

Task<std::optional<config::ServiceTenantData>> find_service(const TransportContext& transport) {
    const auto& name = transport.tenant_name;
    if (!std::holds_alternative<ServiceRegistration>(co_await transport_purpose(transport.connection))) {
        log.warn(
            "Tenant {}: Attempted to get DECL_F_SRV_CONF config for a non-TA transport. Could not send decl_f_srv_conf "
            "cell.",
            name);
        co_return std::nullopt;
    }
    if (!transport.tenant) {
        log.error("Tenant {}: Failed to upgrade weak reference to tenant for DECL_F_SRV_CONF.", name);
        co_return std::nullopt;
    }
    const auto tenant = co_await read_tenant_data(transport.tenant);
    const auto* service = tenant->service();
    if (!service) {
        log.error("Tenant {}: `service_details` missing in transport_data for DECL_F_SRV_CONF.", name);
        co_return std::nullopt;
    }
    log.debug(
        "Tenant {}: Service config found for DECL_F_SRV_CONF: ServiceTenantData {{ uuid: {}, onion_address: {}, ip: "
        "{}, port: {}, is_enabled: {}, is_portal_service: {} }}",
        name, service->uuid, service->onion_address, service->ip, service->port, service->is_enabled,
        service->is_portal_service);
    co_return *service;
}

Task<Outcome> accept_portal(const ReceivedCell& cell, TenantWriteAccess tenant) {
    // The manager has them now.
    reset_portal_credentials(*tenant);
    const auto acceptance = parse_portal_acceptance(ByteView{cell.payload}.subspan(1));
    if (!acceptance) {
        log.error("{} when handling decl_f_srv cell, closing connection", acceptance.error());
        co_return Outcome::give_up;
    }
    if (!set_has_portal_credentials(*tenant, acceptance->has_portal_credentials)) {
        log.error("Unable to set has_portal_credentials flag when handling decl_f_srv cell");
    }
    const config::ServiceTenantData& service = *tenant->service();
    const tunnel::PortalService portal{
        .manager = service.manager_onion_address,
        .server_host = acceptance->tunnel_server_hostname,
        .server_port = acceptance->tunnel_server_port,
        .uuid = service.uuid,
        .ip = service.ip,
        .port = service.port,
        .token = acceptance->token,
    };
    // Its removal has taken the service out of the tunnel, or is about to.
    if (tenant->removed) co_return Outcome::give_up;
    tenant.release();

    co_await tunnel::tunnels().publish_portal_service(portal);
    co_await publish_transport_event(cell.connection, event::PortalConfiguration{});
    co_return Outcome::carry_on;
}

Task<Outcome> follow_acceptance(const ReceivedCell& cell) {
    log.info("Tenant {}: DM accepted DECL_F_SRV_CONF. Service declared successfully.", cell.tenant_name);
    if (!cell.tenant) {
        log.error("Unable to retrieve tenant from connection when handling decl_f_srv cell, closing connection");
        co_return Outcome::give_up;
    }
    auto tenant = co_await write_tenant_data(cell.tenant);
    const auto is_portal = is_portal_service(*tenant);
    if (!is_portal) {
        log.error(
            "Unable to get is_portal_service attribute from service data when handling decl_f_srv cell, closing "
            "connection");
        co_return Outcome::give_up;
    }
    if (!*is_portal || cell.version < rfc::portal_services) co_return Outcome::carry_on;
    co_return co_await accept_portal(cell, std::move(tenant));
}

}  // namespace

Task<> send_decl_f_srv_conf(ConnectionHandle connection, std::optional<ServedAt> served) {
    const auto transport = co_await transport_context(connection);
    if (!transport) {
        // The connection is between two attempts, and the next one declares the service by itself.
        log.error("Unable to retrieve version transport as the current data is not the expected type");
        co_return;
    }
    auto service = co_await find_service(*transport);
    if (!service) {
        log.error("Tenant {}: Failed to get service configuration for DECL_F_SRV_CONF. Cell not sent.",
                  transport->tenant_name);
        co_return;
    }
    if (served) {
        service->ip = std::move(served->ip);
        service->port = served->port;
        service->virtual_port = served->virtual_port;
    }
    auto payload = declaration_payload(*service, transport->version, transport->tenant_name);
    if (!payload) {
        log.warn("Tenant {}: Onion address is empty. Skipping DECL_F_SRV_CONF cell.", transport->tenant_name);
        co_return;
    }
    co_await send_cell(connection, CellCommand::decl_f_srv_conf, std::move(*payload));
}

Task<Outcome> cell::decl_f_srv_conf_cell_handler(const ReceivedCell& cell) {
    const auto status = ByteReader{cell.payload}.u8();
    if (status == accepted) co_return co_await follow_acceptance(cell);

    if (!status) {
        log.error("Tenant {}: Empty DECL_F_SRV_CONF response from DM. Protocol violation.", cell.tenant_name);
    } else if (status == refused) {
        log.error("Tenant {}: DM rejected DECL_F_SRV_CONF. Reason: {}", cell.tenant_name,
                  refusal_reason(cell.payload).value_or("No reason specified by Zolvane Manager"));
    } else {
        log.error("Tenant {}: Invalid DECL_F_SRV_CONF response from DM. Unexpected code: {}. Payload: {}",
                  cell.tenant_name, *status, byte_list(cell.payload));
    }
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
