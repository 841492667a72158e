#include "user_agent/ipc/publishers.hpp"

#include "base/json.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/services/services.hpp"
#include "zolvcore/config/repository.hpp"

namespace user_agent::ipc {
namespace {

using network::protocol::transport::ListInfoService;
using network::protocol::transport::MfaEventKind;

constexpr logging::Target log{"user_agent::ipc::ipc"};

Json changed_service_object(const ListInfoService& service, const std::string& address, std::string_view action,
                            const std::string& tenant_name) {
    Json object = service_object({
        .address = address,
        .onion_address = service.onion_address,
        .description = services::description_of(service),
        .tenant_names = {tenant_name},
    });
    object["action"] = action;
    if (service.previous_virtual_port) object["previous_virtual_port"] = *service.previous_virtual_port;
    return object;
}

/// Every value is a text. Nothing when the tenant lacks one that is required.
std::optional<Json> describe_service_tenant(const TenantConfig& tenant) {
    const auto onion_address = config::get_service_onion_address(tenant);
    const auto ip_address = config::get_ip_address(tenant);
    const auto port = integer_member<std::uint16_t>(tenant.document, "port");
    const auto uuid = config::get_uuid(tenant);
    if (!onion_address || !ip_address || !port || !uuid) return std::nullopt;

    const auto virtual_port = integer_member<std::uint16_t>(tenant.document, "virtual_port").value_or(*port);
    Json object{{"onion_address", *onion_address},
                {"ip_address", *ip_address},
                {"port", fmt::to_string(*port)},
                {"virtual_port", fmt::to_string(virtual_port)},
                {"uuid", *uuid},
                {"portal", fmt::to_string(tenant.service()->is_portal_service)}};
    if (const auto& portal = tenant.service()->portal_configuration) {
        object["has_portal_credentials"] = fmt::to_string(portal->has_portal_credentials);
        object["portal_service_type"] = to_string(portal->service_type);
    }
    return object;
}

Result<Json> describe_tenant(const TenantConfig& tenant, std::string_view manager_onion_address,
                             std::optional<config::SecurityWarning> warning) {
    if (tenant.tenant_type == config::TenantType::user) {
        Json object{{"darknet_manager_onion_address", manager_onion_address}};
        if (warning) object["warning"] = to_string(*warning);
        return object;
    }
    if (tenant.tenant_type != config::TenantType::service) return fail("Tenant {} has an undefined type", tenant.name);
    if (auto object = describe_service_tenant(tenant)) return std::move(*object);
    return fail("Service tenant {} has missing configuration data", tenant.name);
}

struct MfaWording {
    EventKind event;
    std::string_view state;
};

/// In the order of `MfaEventKind`.
constexpr MfaWording mfa_wordings[] = {
    {mfa_configuration_event, "mfa_conf_grace_period"},
    {mfa_configuration_event, "mfa_conf_display_uri"},
    {mfa_configuration_event, "mfa_conf_enrollment_error"},
    {mfa_configuration_event, "mfa_conf_forbidden"},
    {mfa_authentication_event, "mfa_authentication_needed"},
    {mfa_authentication_event, "mfa_authentication_failed"},
    {mfa_authentication_event, "mfa_authentication_failed_retry"},
};

}  // namespace

Json service_object(const service::ServiceDetails& details) {
    const auto& description = details.description;
    return {{"address", details.address},
            {"onion_address", details.onion_address},
            {"service_type", description.service_type},
            {"virtual_port", description.virtual_port},
            {"previous_virtual_port", description.virtual_port},
            {"uri", description.uri},
            {"title", description.title},
            {"description", description.description},
            {"start_time", description.start_time},
            {"end_time", description.end_time},
            {"tenants", details.tenant_names}};
}

void publish_services_event(const std::vector<ListInfoService>& services, std::string_view action,
                            const std::string& tenant_name) {
    Json objects = Json::array();
    for (const auto& service : services) {
        for (const auto& address : service.clear_services) {
            objects.push_back(changed_service_object(service, address.text, action, tenant_name));
        }
    }
    publish_event(services_event, {{"services", std::move(objects)}});
}

void publish_service_edited_event(const ListInfoService& service, const std::string& address,
                                  const std::string& tenant_name) {
    const Json object = changed_service_object(service, address, "edited", tenant_name);
    publish_event(services_event, {{"services", Json::array({object})}});
}

void publish_hidden_services_removed_event(const std::vector<std::string>& onion_addresses,
                                           const std::string& tenant_name) {
    Json objects = Json::array();
    for (const auto& address : onion_addresses) {
        objects.push_back({{"action", "removed"}, {"onion_address", address}, {"tenant_name", tenant_name}});
    }
    log.debug("hidden services event !");
    publish_event(hidden_services_event, {{"hidden_services", std::move(objects)}});
}

void publish_tenants_event(const TenantConfig& tenant, std::string_view manager_onion_address,
                           tenant::TenantStatus status, std::optional<config::SecurityWarning> warning) {
    log.debug("Publishing event {} {} {}", tenant.name, to_string(status), manager_onion_address);
    auto object = describe_tenant(tenant, manager_onion_address, warning);
    if (!object) {
        log.error("{}. Cannot publish event", object.error());
        return;
    }
    (*object)["tenant_name"] = tenant.name;
    (*object)["status"] = to_string(status);
    publish_event(tenants_event, {{"tenants", Json::array({*object})}});
}

Task<> publish_tenants_event(std::string tenant_name, std::string manager_onion_address, tenant::TenantStatus status,
                             std::optional<config::SecurityWarning> warning) {
    const auto tenant = co_await config::find_tenant(tenant_name);
    if (!tenant) {
        log.error("Unable to retrieve tenant {}", tenant_name);
        co_return;
    }
    publish_tenants_event(*co_await read_tenant_data(tenant), manager_onion_address, status, warning);
}

Task<> publish_mfa_event(std::string tenant_name, std::optional<std::string> local_user,
                         network::protocol::transport::event::Mfa step) {
    const auto& [event, state] = mfa_wordings[std::to_underlying(step.kind)];
    Json data{{"state", state}, {"tenant_name", std::move(tenant_name)}};
    if (step.kind == MfaEventKind::grace_period) {
        data["grace_period"] = fmt::to_string(step.grace_period);
        data["provisioning_uri"] = "0";
    } else if (step.kind == MfaEventKind::display_uri) {
        data["grace_period"] = "0";
        data["provisioning_uri"] = "<redacted>";
    }
    log.debug("Sending event {} with command {} and document {}", event.subscription, event.name, to_json_text(data));

    // Only now, so that it stays out of the log.
    if (step.kind == MfaEventKind::display_uri) data["provisioning_uri"] = std::move(step.provisioning_uri);
    const auto audience = local_user ? std::vector{std::move(*local_user)} : co_await administrator_names();
    for (const auto& user : audience) publish_event(event, data, user);
}

void publish_notification_event(const std::vector<std::string>& tenant_names, config::SecurityWarning warning) {
    publish_event(notification_event, {{"case", to_string(warning)}, {"data", {{"tenants_names", tenant_names}}}});
}

}  // namespace user_agent::ipc
