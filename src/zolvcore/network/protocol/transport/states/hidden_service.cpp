// Publishes a service tenant's local service as a new onion service of its network.
#include "base/json.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using control_commands::HiddenServiceConfig;

constexpr logging::Target log{
    "zolvcore::network::protocol::transport::states::service_synchronisation::service_synchronisation"};

struct Declaration {
    std::string network;
    HiddenServiceConfig service;
};

Result<Declaration> describe_service(const TenantConfig& tenant, std::string_view tenant_name) {
    HiddenServiceConfig service{
        .name = tenant.name,
        .registration_key = text_member(tenant.document, "registration_key").value_or(""),
        .uuid = get_uuid(tenant).value_or(""),
        .ip_address = get_ip_address(tenant).value_or(""),
        .port = integer_member<std::uint16_t>(tenant.document, "port").value_or(0),
    };
    service.virtual_port = integer_member<std::uint16_t>(tenant.document, "virtual_port").value_or(service.port);
    if (const auto* data = tenant.service()) {
        service.clear_services = data->clear_services;
    } else {
        log.error("Failed to retrieve clear services from tenant data during service synchronisation state setup");
    }

    if (service.ip_address.empty()) {
        return fail("IP address is empty for tenant {} during service synchronisation state setup", tenant_name);
    }
    if (service.port == 0) {
        return fail("Port is 0 for tenant {} during service synchronisation state setup", tenant_name);
    }
    return Declaration{get_network_key(tenant).value_or(""), std::move(service)};
}

Task<Result<Declaration>> describe_service(ConnectionHandle connection, std::string_view tenant_name) {
    const auto tenant = co_await read_connection_tenant(connection);
    if (!tenant) co_return fail("Failed to declare service to zolvnet: unable to retrieve tenant");
    co_return describe_service(**tenant, tenant_name);
}

}  // namespace

Task<> declare_tenant_hidden_service(std::string tenant_name, ConnectionHandle connection) {
    const auto declaration = co_await describe_service(connection, tenant_name);
    if (!declaration) {
        log.error("{}", declaration.error());
        log.error("Failed to declare service to zolvnet");
        co_return;
    }
    auto turn = co_await control_commands::take_onion_turn(declaration->network, declaration->service.name);
    const auto queued = co_await update_hidden_service(turn, "", declaration->service);
    if (queued) {
        log.info("hidden service declared for tenant {}", tenant_name);
    } else {
        log.error("Failed to declare hidden service for tenant {}: {}", tenant_name, queued.error());
    }
}

}  // namespace zolvcore::network::protocol::transport
