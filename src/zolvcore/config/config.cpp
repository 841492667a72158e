#include "zolvcore/config/config.hpp"

#include <algorithm>
#include <array>

#include "build_settings.hpp"

namespace zolvcore::config {
namespace {

using namespace std::string_view_literals;

constexpr logging::Target log{"zolvcore::config::config"};

// Each in the order of its enumeration.
constexpr std::array tenant_types{"user"sv, "service"sv, "undefined"sv};
constexpr std::array connection_modes{"always_connect_on_system_startup"sv, "always_connect_on_agent_launch"sv,
                                      "restore_last_state_on_agent_launch"sv, "manual_control_only"sv};
constexpr std::array security_warnings{"security_policy_violation"sv, "security_policy_violation_on_connect"sv};
constexpr std::array check_types{"tcp_service"sv, "domain_name"sv};
constexpr std::array portal_service_types{"none"sv, "http"sv, "https"sv, "ssh"sv, "rdp"sv};

template <class Enum>
std::optional<Enum> parse_name(std::span<const std::string_view> names, std::string_view text) {
    const auto found = std::ranges::find(names, text);
    if (found == names.end()) return std::nullopt;
    return static_cast<Enum>(found - names.begin());
}

/// The service data, or null after saying what could not be done without it.
auto* service_for(auto& tenant, std::string_view action) {
    if (!tenant.service()) log.error("Failed to {}. Tenant data is not of type Service", action);
    return tenant.service();
}

const UserTenantData* user_for(const TenantConfig& tenant, std::string_view action) {
    if (!tenant.user()) log.warn("Failed to {}. Tenant is not of type User", action);
    return tenant.user();
}

template <class Data, class Field>
std::optional<Field> field_of(const Data* data, Field Data::* field) {
    if (!data) return std::nullopt;
    return data->*field;
}

const PortalConfiguration* portal_for(const TenantConfig& tenant, std::string_view action) {
    const auto* service = service_for(tenant, action);
    return service && service->portal_configuration ? &*service->portal_configuration : nullptr;
}

}  // namespace

std::string_view to_string(TenantType type) {
    return tenant_types[std::to_underlying(type)];
}

std::string_view to_string(ConnectionMode mode) {
    return connection_modes[std::to_underlying(mode)];
}

std::string_view to_string(SecurityWarning warning) {
    return security_warnings[std::to_underlying(warning)];
}

std::string_view to_string(SmartSwitchCheckType type) {
    return check_types[std::to_underlying(type)];
}

std::string_view to_string(PortalServiceType type) {
    return portal_service_types[std::to_underlying(type)];
}

std::optional<ConnectionMode> parse_connection_mode(std::string_view text) {
    return parse_name<ConnectionMode>(connection_modes, text);
}

std::optional<SmartSwitchCheckType> parse_smart_switch_check_type(std::string_view text) {
    return parse_name<SmartSwitchCheckType>(check_types, text);
}

PortalServiceType parse_portal_service_type(std::string_view text) {
    return parse_name<PortalServiceType>(portal_service_types, text).value_or(PortalServiceType::none);
}

std::optional<std::string> get_service_ip_address(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get IP address"), &ServiceTenantData::ip);
}

std::optional<std::string> get_service_onion_address(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get onion address"), &ServiceTenantData::onion_address);
}

void set_service_onion_address(TenantConfig& tenant, std::string address) {
    if (auto* service = service_for(tenant, "set onion address")) service->onion_address = std::move(address);
}

void set_service_ed25519_key(TenantConfig& tenant, std::string key) {
    if (auto* service = service_for(tenant, "set ed255519 key")) service->ed255519_key = std::move(key);
}

std::optional<std::string> get_service_manager_onion_address(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get manager onion address"), &ServiceTenantData::manager_onion_address);
}

std::optional<std::uint16_t> get_service_port(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get port"), &ServiceTenantData::port);
}

std::optional<std::string> get_service_uuid(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get UUID"), &ServiceTenantData::uuid);
}

std::optional<bool> is_portal_service(const TenantConfig& tenant) {
    return field_of(service_for(tenant, "get is_portal_service"), &ServiceTenantData::is_portal_service);
}

std::optional<std::string> get_portal_service_type(const TenantConfig& tenant) {
    const auto* portal = portal_for(tenant, "get service_type");
    if (!portal) return std::nullopt;
    return std::string{to_string(portal->service_type)};
}

std::optional<bool> get_has_portal_credentials(const TenantConfig& tenant) {
    return field_of(portal_for(tenant, "get has_portal_credentials"), &PortalConfiguration::has_portal_credentials);
}

bool set_has_portal_credentials(TenantConfig& tenant, bool has_credentials) {
    auto* service = service_for(tenant, "set has_portal_credentials");
    if (!service) return false;
    if (!service->portal_configuration) {
        log.error("Failed to set has_portal_credentials. Portal configuration is None");
        return false;
    }
    service->portal_configuration->has_portal_credentials = has_credentials;
    return true;
}

void reset_portal_credentials(TenantConfig& tenant) {
    if (!tenant.service()) {
        log.error("Tenant data is not of type service. Unable to reset portal credentials.");
    } else if (auto& portal = tenant.service()->portal_configuration) {
        portal->rdp_credentials.reset();
        portal->ssh_private_key.reset();
    }
}

std::optional<std::string> get_authentication_username(const TenantConfig& tenant) {
    return field_of(user_for(tenant, "get authentication username"), &UserTenantData::authentication_username);
}

std::optional<std::vector<SmartSwitchTenantData>> get_smart_switch_data(const TenantConfig& tenant) {
    const auto* user = user_for(tenant, "get smart switch data");
    return user ? user->smart_switch : std::nullopt;
}

std::optional<MfaData> get_mfa_data(const TenantConfig& tenant) {
    const auto* user = user_for(tenant, "get mfa data");
    if (!user) return std::nullopt;
    return MfaData{user->mfa_uri, user->mfa_grace_period, user->mfa_state};
}

std::optional<std::string> get_ip_address(const TenantConfig& tenant) {
    return text_member(tenant.document, "ip_address");
}

std::optional<std::string> get_local_user(const TenantConfig& tenant) {
    return text_member(tenant.document, "local_user");
}

std::optional<std::string> get_network_key(const TenantConfig& tenant) {
    return text_member(tenant.document, "network");
}

std::optional<std::string> get_manager_onion_no_tld(const TenantConfig& tenant) {
    return text_member(tenant.document, "manager_transport_onion_address_no_tld");
}

std::optional<std::string> get_uuid(const TenantConfig& tenant) {
    return text_member(tenant.document, "uuid");
}

std::string get_tenant_network(const TenantConfig& tenant) {
    return get_network_key(tenant).value_or(std::string{build_settings::default_network});
}

ConnectionMode get_connection_mode(const TenantConfig& tenant) {
    return parse_connection_mode(text_member(tenant.document, "connection_mode").value_or(""))
        .value_or(ConnectionMode::restore_last_state_on_agent_launch);
}

TenantType tenant_type_of(const Json& document) {
    return parse_name<TenantType>(tenant_types, text_member(document, "tenant_type").value_or(""))
        .value_or(TenantType::undefined);
}

TenantType effective_tenant_type(const TenantConfig& tenant) {
    return tenant.tenant_type == TenantType::undefined ? tenant_type_of(tenant.document) : tenant.tenant_type;
}

bool follows_graphical_client(ConnectionMode mode) {
    return mode == ConnectionMode::always_connect_on_agent_launch ||
           mode == ConnectionMode::restore_last_state_on_agent_launch;
}

bool is_agent_launch_tenant(const TenantConfig& tenant) {
    return effective_tenant_type(tenant) == TenantType::user && get_smart_switch_data(tenant) &&
           follows_graphical_client(get_connection_mode(tenant));
}

void set_service_address_fields(Json& document, const std::optional<std::string>& ip_address, std::uint16_t port,
                                std::optional<std::uint16_t> virtual_port,
                                const std::optional<std::vector<ServiceAddress>>& clear_services) {
    if (!document.is_object()) return;
    if (ip_address) document["ip_address"] = *ip_address;
    document["port"] = port;
    if (virtual_port) document["virtual_port"] = *virtual_port;
    if (clear_services) {
        Json& texts = document["clear_services"] = Json::array();
        for (const ServiceAddress& address : *clear_services) texts.push_back(address.text);
    }
}

bool set_document_ed25519_key(Json& document, const std::string& key) {
    if (!document.is_object()) {
        log.error("Failed to set ed25519 key. Config data is not initialized.");
        return false;
    }
    document["ed25519_key"] = key;
    return true;
}

std::string get_document_onion_address(const Json& document) {
    return text_member(document, "onion_address").value_or("");
}

void set_document_onion_address(Json& document, const std::string& address) {
    if (document.is_object()) document["onion_address"] = address;
}

std::string get_last_onion_address(const TenantConfig& tenant) {
    const auto address = get_service_onion_address(tenant).value_or("");
    return address.empty() ? get_document_onion_address(tenant.document) : address;
}

bool forget_onion_address(TenantConfig& tenant, const std::string& address) {
    bool forgotten = false;
    if (auto* service = tenant.service(); service && !address.empty() && service->onion_address == address) {
        service->onion_address.clear();
        forgotten = true;
    }
    if (!address.empty() && get_document_onion_address(tenant.document) == address) {
        tenant.document.erase("onion_address");
        forgotten = true;
    }
    return forgotten;
}

}  // namespace zolvcore::config
