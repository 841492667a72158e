#include "user_agent/config/enricher.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "user_agent/config/validator.hpp"
#include "user_agent/tenant/connection.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/service_address.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace user_agent::config {
namespace {

constexpr logging::Target log{"user_agent::config::enricher"};

TenantType determine_type(const Json& document) {
    if (document.contains("tenant_type")) {
        const TenantType stated = tenant_type_of(document);
        if (stated == TenantType::undefined) {
            log.error("Invalid tenant type. Defaulting to Undefined.");
        } else {
            log.debug("Tenant type is {}", to_string(stated));
        }
        return stated;
    }
    if (const auto inferred = infer_tenant_type(document)) {
        return inferred == "user" ? TenantType::user : TenantType::service;
    }
    log.error("Unable to determine tenant type. Defaulting to Undefined.");
    return TenantType::undefined;
}

UserTenantData user_tenant_data(const TenantConfig& tenant) {
    UserTenantData user{.authentication_username = compute_authentication_username(tenant)};
    log.debug("Computed authentication username: {}", user.authentication_username);
    if (const Json* checks = find_member(tenant.document, "smart_switch"); checks && checks->is_array()) {
        user.smart_switch = parse_smart_switch_data(*checks);
    }
    return user;
}

Result<> derive_record(TenantConfig& tenant) {
    const std::string name = tenant.path.stem();
    if (name.empty() || !is_utf8(name)) {
        log.error("Could not extract tenant name from filename while loading configuration file.");
        return fail("Enriching tenant failed. (file = {})", tenant.path);
    }
    tenant.name = name;
    tenant.tenant_type = determine_type(tenant.document);
    if (!tenant.document.is_object()) return fail("Data is not a JSON object. Cannot format.");

    tenant.document["tenant_type"] = to_string(tenant.tenant_type);
    if (tenant.tenant_type == TenantType::user) tenant.data = user_tenant_data(tenant);
    if (tenant.tenant_type == TenantType::service) tenant.data = service_tenant_data_from_json(tenant.document);
    return ok;
}

Task<> derive_connection(TenantHandle handle) {
    auto tenant = co_await write_tenant_data(handle);
    const std::string name = tenant->name;
    const std::string network = get_tenant_network(*tenant);
    const bool names_manager = get_manager_onion_no_tld(*tenant).has_value();
    tenant->connection = nullptr;
    tenant.release();

    log.debug("Getting network for tenant {}: {}", name, network);
    const auto gateway_port = networks_handler::get_network_gateway_port(*co_await read_networks(), network);
    if (!gateway_port) {
        log.info("Unable to configure connection for tenant {} as the associated network ({}) does not exist yet.",
                 name, network);
    } else if (!names_manager) {
        log.error("Unable to retrieve remote endpoint for tenant {}. Connection not set.", name);
    } else if (co_await tenant::set_tenant_connection_endpoint(handle, *gateway_port)) {
        log.info("Successfully configured connection for tenant {}", name);
    }
}

}  // namespace

std::vector<SmartSwitchTenantData> parse_smart_switch_data(const Json& checks) {
    constexpr std::uint8_t default_timeout = 5;
    std::vector<SmartSwitchTenantData> records;
    for (const Json& check : checks) {
        const auto non_empty = [&](std::string_view key) {
            const auto text = text_member(check, key);
            return text == "" ? std::nullopt : text;
        };
        records.push_back({
            .check_type = parse_smart_switch_check_type(non_empty("check_type").value_or(""))
                              .value_or(SmartSwitchCheckType::domain_name),
            .domain_name = non_empty("domain_name"),
            .ipv4 = non_empty("ipv4"),
            .port = integer_member<std::uint16_t>(check, "port"),
            .timeout = integer_member<std::uint8_t>(check, "timeout").value_or(default_timeout),
        });
    }
    return records;
}

ServiceTenantData service_tenant_data_from_json(const Json& document) {
    const auto text = [&](std::string_view key) { return text_member(document, key).value_or(""); };
    ServiceTenantData service{
        .name = text("name"),
        .manager_onion_address = text("manager_transport_onion_address_no_tld") + ".onion",
        .uuid = text("uuid"),
        .registration_key = text("registration_key"),
        .ip = text("ip_address"),
        .port = integer_member<std::uint16_t>(document, "port").value_or(0),
        .virtual_port = integer_member<std::uint16_t>(document, "virtual_port"),
        .ed255519_key = text("ed25519_key"),
        .is_enabled = bool_member(document, "is_enabled").value_or(true),
        .is_portal_service = bool_member(document, "portal").value_or(false),
    };
    if (const auto names = texts_in(find_member(document, "clear_services"))) {
        for (const std::string& name : *names) service.clear_services.push_back(validate_clear_service(name));
    }
    if (service.is_portal_service) {
        service.portal_configuration = PortalConfiguration{
            .service_type = parse_portal_service_type(text("portal_service_type")),
            .has_portal_credentials = bool_member(document, "has_portal_credentials").value_or(false),
        };
    }
    return service;
}

Task<Result<>> enrich_tenant(TenantHandle tenant) {
    if (auto derived = derive_record(*co_await write_tenant_data(tenant)); !derived) co_return derived;
    co_await derive_connection(tenant);
    co_return ok;
}

}  // namespace user_agent::config
