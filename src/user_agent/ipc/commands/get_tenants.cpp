#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/tenant/connection.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/repository.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;
using tenant::TenantStatus;

constexpr logging::Target log{"user_agent::ipc::commands::get_tenants"};

constexpr std::string_view no_manager = "00000000000000000000000000000000000000000000000000000000.onion";

std::string_view status_text(const TenantConfig& tenant, TenantStatus status) {
    switch (get_mfa_data(tenant).value_or(MfaData{}).state) {
        case MfaState::none: return to_string(status);
        case MfaState::authentication_failed: return "in progress mfa auth error";
        case MfaState::configuration_forbidden: return "in progress mfa conf forbidden";
        case MfaState::waiting_for_configuration: return "in progress waiting mfa conf";
        case MfaState::waiting_for_enrolment: return "in progress waiting mfa enrollment";
        case MfaState::waiting_for_code: return "in progress waiting mfa code";
    }
    std::unreachable();
}

Json user_details(const TenantConfig& tenant) {
    Json details{{"connection_mode", to_string(get_connection_mode(tenant))}, {"mfa_data", Json::object()}};
    if (tenant.warning) details["warning"] = to_string(*tenant.warning);
    return details;
}

Json service_details(const ServiceTenantData& service) {
    Json details{
        {"onion_address", service.onion_address},
        {"portal", service.is_portal_service},
        {"ip_address", service.ip},
        {"port", service.port},
        {"virtual_port", service.virtual_port.value_or(service.port)},
        {"uuid", service.uuid},
    };
    if (const auto& portal = service.portal_configuration) {
        details["portal_credentials"] = portal->has_portal_credentials;
        details["portal_service_type"] = to_string(portal->service_type);
    }
    return details;
}

Json describe_tenant(const TenantConfig& tenant, TenantStatus status) {
    Json record = tenant.service() ? service_details(*tenant.service()) : user_details(tenant);
    record["tenant_type"] = to_string(tenant.tenant_type);
    record["tenant_name"] = tenant.name;
    record["status"] = status_text(tenant, status);
    record["darknet_manager_onion_address"] = get_manager_onion_address(tenant).value_or(std::string{no_manager});
    return record;
}

/// Claims a tenant that is nobody's.
Task<bool> belongs_to(TenantHandle tenant, OsUser user) {
    const auto owner = co_await init_local_user_key(tenant, user);
    if (!owner) {
        log.error("An error occurred while trying to initialize local_user key in get_tenants command callback");
        co_return false;
    }
    if (owner != user) log.info("local_user {} key does not match username {}, skipping.", *owner, *user);
    co_return owner == user;
}

}  // namespace

Task<Json> get_tenants(const IpcRequest& request) {
    Json records = Json::array();
    for (const TenantHandle& tenant : co_await list_tenants()) {
        if (!co_await belongs_to(tenant, request.user)) continue;
        const TenantStatus status = co_await tenant::get_tenant_status(tenant);
        records.push_back(describe_tenant(*co_await read_tenant_data(tenant), status));
    }
    co_return Json{{"tenants", std::move(records)}};
}

}  // namespace user_agent::ipc::commands
