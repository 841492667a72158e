#include "user_agent/tenant/connection.hpp"

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "zolvcore/config/identity.hpp"

namespace user_agent::tenant {
namespace {

using namespace config;
using namespace network::connection;
using namespace network::protocol::transport;

constexpr logging::Target log{"user_agent::tenant::connection"};
constexpr logging::Target network_log{"user_agent::tenant::network"};
constexpr logging::Target config_log{"user_agent::tenant::config"};

/// A tenant whose key is unusable still connects, and is refused at the manager's challenge like any stranger.
Task<Result<TransportPurpose>> user_purpose(TenantHandle handle) {
    auto tenant = co_await read_tenant_data(handle);
    const Bytes certificate = extract_tenant_certificate(*tenant);
    if (auto key = extract_tenant_private_key(*tenant)) co_return UserAuthentication{std::move(*key), certificate};
    tenant.release();

    auto stand_in = co_await blocking([] { return RsaPrivateKey::generate(4096); });
    if (!stand_in) co_return fail(stand_in.error());
    co_return UserAuthentication{std::move(*stand_in), certificate};
}

ServiceRegistration service_purpose(const TenantConfig& tenant) {
    std::optional<std::string> uuid;
    if (tenant.tenant_type == TenantType::service) {
        uuid = get_service_id(tenant);
    } else {
        config_log.warn("Tenant '{}': Attempted to get service ID, but tenant is not type Service.", tenant.name);
    }
    const auto registration_key = get_registration_key(tenant);
    if (uuid && registration_key) return {*registration_key, *uuid, tenant.name};

    network_log.error("Could not get {} for service tenant '{}'.", uuid ? "registration key" : "service ID",
                      tenant.name);
    return {.name = tenant.name};
}

Task<Result<TransportPurpose>> purpose_of(TenantHandle handle) {
    auto tenant = co_await read_tenant_data(handle);
    const auto type = effective_tenant_type(*tenant);
    if (type == TenantType::service) co_return service_purpose(*tenant);
    if (type == TenantType::undefined) {
        network_log.error("Cannot create transport connection for tenant '{}' with Undefined type.", tenant->name);
        co_return TransportPurpose{};
    }
    tenant.release();
    co_return co_await user_purpose(handle);
}

/// Null after logging why.
ConnectionHandle create_tenant_connection(const std::string& endpoint, Result<TransportPurpose> purpose,
                                          const TenantHandle& tenant, std::uint16_t gateway_port,
                                          ReconnectionPolicy policy) {
    auto connection = purpose ? create_transport(endpoint, std::move(*purpose), tenant) : fail(purpose.error());
    if (!connection) {
        network_log.error("Cannot create transport connection to {}: {}", endpoint, connection.error());
        return nullptr;
    }
    connection->host = "127.0.0.1";
    connection->port = gateway_port;
    connection->policy = policy;
    return make_locked<Connection>(std::move(*connection));
}

}  // namespace

std::string_view to_string(TenantStatus status) {
    constexpr std::array texts{"disconnected", "in progress", "connected", "removed"};
    return texts[std::to_underlying(status)];
}

Task<TenantStatus> get_tenant_status(TenantHandle handle) {
    const auto tenant = co_await read_tenant_data(handle);
    if (bool_member(tenant->document, "enabled") != true || !tenant->connection) co_return TenantStatus::disconnected;

    // The task rather than the state tells: the state follows a launch or a close only a moment later.
    const auto connection = co_await read_connection(tenant->connection);
    const TransportData* transport = transport_data(*connection);
    if (!has_live_task(*connection) || !transport) co_return TenantStatus::disconnected;
    co_return transport->is_authenticated() ? TenantStatus::connected : TenantStatus::in_progress;
}

Task<ConnectionHandle> set_tenant_connection_endpoint(TenantHandle tenant, std::uint16_t gateway_port) {
    const auto endpoint = get_manager_onion_address(*co_await read_tenant_data(tenant));
    if (!endpoint) {
        const std::string name = (co_await read_tenant_data(tenant))->name;
        log.error("Unable to retrieve endpoint address of manager for tenant {} for setting connection", name);
        co_return nullptr;
    }
    auto purpose = co_await purpose_of(tenant);
    const auto connection = create_tenant_connection(*endpoint, std::move(purpose), tenant, gateway_port, {});
    if (connection) (co_await write_tenant_data(tenant))->connection = connection;
    co_return connection;
}

ConnectionHandle transport_params_for_new_tenant(std::uint16_t gateway_port, InitTokenEnrolment enrolment) {
    const auto manager = leading_onion_address(enrolment.init_token);
    if (!manager) return nullptr;
    return create_tenant_connection(*manager + ".onion", std::move(enrolment), nullptr, gateway_port,
                                    {.max_attempts = 2});
}

}  // namespace user_agent::tenant
