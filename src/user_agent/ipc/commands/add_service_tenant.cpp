// A service tenant comes from a file that the client names, or is made here around a registration key.
#include "base/json.hpp"
#include "base/net/address.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "user_agent/config/enricher.hpp"
#include "user_agent/config/loader.hpp"
#include "user_agent/ipc/authorisation.hpp"
#include "user_agent/ipc/commands/add_tenant.hpp"
#include "user_agent/ipc/commands/enrollment_token.hpp"
#include "user_agent/tenant/lifecycle.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/service_address.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace config;

// Shares the log target of the other ways to add a tenant, so their messages appear under one
// name.
constexpr const logging::Target& log = add_tenant_log;

constexpr std::size_t max_name_size = 256;

/// Where the service is found. What is not given stays as an imported file has it.
struct AddressFields {
    // An empty field means "not given" and is kept apart from any value, so that `store_address`
    // can tell what to leave alone.
    std::optional<std::string> ip_address;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> virtual_port;
    std::optional<std::vector<ServiceAddress>> clear_services;
};

struct PortalFields {
    std::optional<std::string> service_type;
    // The secrets are for the manager, and never reach the file.
    std::optional<std::string> ssh_private_key;
    // Present only when the user name and the password were both given.
    std::optional<PortalRdpCredentials> rdp_credentials;
};

struct ServiceRequest {
    std::string method;
    std::string value;
    std::string name;
    AddressFields address;
    // Its presence is what makes the service a portal; there is no separate flag.
    std::optional<PortalFields> portal;
};

Result<std::string> read_name(const Json& data) {
    auto name = read_required_text(data, "name");
    if (!name) return name;
    if (name->size() > max_name_size) return fail("Provided name is too long");
    // The name also goes into the tenant's file path, so slashes, dots and spaces are kept out.
    // "web-1_a" passes, "../web" does not.
    if (name->empty() || !is_alphanumeric_or(*name, "-_")) return fail("Name contains forbidden character");
    return name;
}

Result<std::vector<ServiceAddress>> normalise_clear_services(const Json* list) {
    std::vector<ServiceAddress> addresses;
    // A missing list is treated as an empty one, not as an error.
    for (const std::string& given : texts_in(list).value_or(std::vector<std::string>{})) {
        const std::string text = to_ascii_lower(trim(given));
        if (Ipv4::parse(text)) {
            addresses.push_back({ServiceAddress::Kind::ipv4_address, text});
        } else if (is_host_name(text)) {
            addresses.push_back({ServiceAddress::Kind::domain_name, text});
        } else if (!text.empty()) {
            return fail("Clear services bad formatted");
        }
    }
    return addresses;
}

Result<AddressFields> read_address(const Json& data) {
    const auto ip_address = text_member(data, "ip_address");
    if (ip_address && !Ipv4::parse(*ip_address)) return fail("IP address bad formatted");
    const auto port = read_optional_port(data, "port", "Port bad formatted");
    if (!port) return fail(port.error());
    const auto virtual_port = read_optional_port(data, "virtual_port", "Port bad formatted");
    if (!virtual_port) return fail(virtual_port.error());
    const auto names = normalise_clear_services(find_member(data, "clear_services"));
    if (!names) return fail(names.error());
    // An empty list becomes "not given", also when it held only blanks. An import therefore keeps
    // the services of its file; a request cannot clear them this way.
    return AddressFields{ip_address, *port, *virtual_port, names->empty() ? std::nullopt : std::optional{*names}};
}

Result<std::optional<PortalFields>> read_portal(const Json& data) {
    // Without `portal` set to true the other portal members are not even looked at, so bad values
    // in them do no harm to an ordinary service.
    if (bool_member(data, "portal") != true) return std::nullopt;
    const auto clean = refuse_nul(data, {"portal_ssh_private_key", "portal_rdp_username", "portal_rdp_password"});
    if (!clean) return fail(clean.error());

    PortalFields portal{text_member(data, "portal_service_type"), text_member(data, "portal_ssh_private_key")};
    const auto username = text_member(data, "portal_rdp_username");
    const auto password = text_member(data, "portal_rdp_password");
    // One half of the credentials without the other is dropped silently.
    if (username && password) portal.rdp_credentials = PortalRdpCredentials{*username, *password};
    return portal;
}

// Checks everything that can be judged from the request alone, before any name is reserved or file
// touched. The first problem found is the one reported, in the order method, value, name, address,
// portal.
Result<ServiceRequest> read_request(const Json& data) {
    const auto method = read_required_text(data, "method");
    if (!method) return fail(method.error());
    const auto value = read_required_text(data, "value");
    if (!value) return fail(value.error());
    const auto name = read_name(data);
    if (!name) return fail(name.error());
    const auto address = read_address(data);
    if (!address) return fail(address.error());
    const auto portal = read_portal(data);
    if (!portal) return fail(portal.error());
    return ServiceRequest{*method, *value, *name, *address, *portal};
}

void store_address(TenantConfig& tenant, const AddressFields& address) {
    ServiceTenantData& service = *tenant.service();
    service.ip = address.ip_address.value_or(service.ip);
    service.port = address.port.value_or(service.port);
    service.clear_services = address.clear_services.value_or(service.clear_services);
    if (address.virtual_port) service.virtual_port = address.virtual_port;
    // Address and port are passed as they now stand, but the other two only as the request gave
    // them.
    set_service_address_fields(tenant.document, service.ip, service.port, address.virtual_port, address.clear_services);
}

// Fills the parsed configuration and leaves the document alone. The tenant must be a service
// tenant that already has a portal configuration.
void store_portal_secrets(TenantConfig& tenant, const PortalFields& portal) {
    PortalConfiguration& configuration = *tenant.service()->portal_configuration;
    configuration.ssh_private_key = portal.ssh_private_key;
    configuration.rdp_credentials = portal.rdp_credentials;
}

Task<Result<std::string>> import_from_disk(const ServiceRequest& request, OsUser user) {
    log.info("Service asked for importing a configuration file");
    // Loaded under its new name, since that is what its connection will tell the manager.
    const auto path = tenant_file_path(request.name, "service tenant");
    if (!path) co_return fail(path.error());
    const TenantHandle tenant = new_tenant_config(*path);
    // The path comes from the client, so the file is read with the client's rights. An unreadable
    // file and a malformed one get the same answer.
    auto text = co_await read_file_as(user, request.value);
    if (!text) co_return fail("Bad formatted file");
    if (!co_await load_config_text(tenant, *text)) co_return fail("Bad formatted file");
    // Has to precede `store_address`, which relies on the service data being there.
    if (!(co_await read_tenant_data(tenant))->service()) {
        log.error("Imported config is not a service tenant");
        co_return fail("Imported config is not a service tenant");
    }
    {
        auto access = co_await write_tenant_data(tenant);
        store_address(*access, request.address);
        // The onion service that the file names is its source's, which a removal of this tenant must not delete.
        access->document.erase("onion_address");
    }

    // The file is written first and the tenant registered only if that succeeded, so a failed
    // write leaves no registered tenant behind.
    auto written = co_await write_imported_tenant(tenant, std::move(*text));
    if (!written) co_return fail(written.error());
    co_await register_new_tenant(tenant, std::move(*written));
    co_return request.name;
}

// Gives the client one general message and keeps the cause for the log.
Failure save_failure(std::string_view why) {
    log.error("Failed to save service tenant configuration: {}", why);
    return fail("Failed to save configuration");
}

/// All but the address. Only a portal starts out enabled.
Result<Json> new_service_document(const ServiceRequest& request, const EnrollmentToken& token) {
    // The manager's address is taken from the start of the code, so the client does not have to
    // name it separately.
    const auto manager = leading_onion_address(token.code);
    if (!manager) return fail("Token is bad formatted. Too short.");
    // Optional for an import, whose file can supply them, but required here, where there is no
    // other source.
    if (!request.address.ip_address || !request.address.port) return save_failure("No IP address or no port");
    const auto uuid = random_uuid();
    if (!uuid) return save_failure(uuid.error().text);

    Json document{
        {"tenant_type", "service"},
        {"manager_transport_onion_address_no_tld", *manager},
        {"network", token.network},
        {"enabled", request.portal.has_value()},
        {"uuid", *uuid},
        {"ed25519_key", ""},
        {"registration_key", token.code},
        {"name", request.name},
        {"portal", request.portal.has_value()},
    };
    if (request.portal) {
        document["has_portal_credentials"] = false;
        // Lowered so that "SSH" and "ssh" are stored alike. Without a type the member is left out
        // of the document.
        if (const auto& type = request.portal->service_type) document["portal_service_type"] = to_ascii_lower(*type);
    }
    return document;
}

// Builds the tenant in a fixed order: network, document, enrichment, address, secrets, file,
// registration. Every failure up to the file returns before registration, so no half-built tenant
// is registered.
Task<Result<std::string>> install_service(const ServiceRequest& request, std::string network, Json document) {
    if (!co_await networks_handler::add_network(network)) co_return fail("Could not add network {}", network);
    const auto path = tenant_file_path(request.name, "service tenant");
    if (!path) co_return fail(path.error());

    const TenantHandle tenant = new_tenant_config(*path);
    (co_await write_tenant_data(tenant))->document = std::move(document);
    // Comes after the document is in place, which it works from, and before the two store steps,
    // which need the parsed service data.
    if (const auto enriched = co_await enrich_tenant(tenant); !enriched) {
        log.error("Failed to enrich service tenant configuration: {}", enriched.error());
        co_return fail("Failed to enrich configuration");
    }
    store_address(*co_await write_tenant_data(tenant), request.address);
    if (request.portal) store_portal_secrets(*co_await write_tenant_data(tenant), *request.portal);

    auto written = co_await write_new_tenant(tenant);
    if (!written) co_return save_failure(written.error().text);
    co_await register_new_tenant(tenant, std::move(*written));

    // Other services start out disabled, so no connection is attempted for them.
    if (!request.portal) co_return request.name;
    // The outcome only decides whether a line is logged. The tenant is already written and
    // registered, so the client gets its name either way.
    if (co_await tenant::init_transport_connection(tenant)) {
        log.info("Portal service marked enabled; connection will launch when transport is initialized");
    }
    co_return request.name;
}

Task<Result<std::string>> add_by_registration_key(const ServiceRequest& request) {
    log.info("Service asked for adding via Registration key");
    // Checked ahead of parsing so that a value cut short gets a message about its length.
    if (request.value.size() < enrollment_code_size) {
        co_return fail("Token is bad formatted. At least 76 characters expected");
    }
    const auto token = parse_enrollment_token(request.value);
    if (!token) co_return fail(token.error());
    // Built before the network is touched, so a missing port or a bad code fails without adding a
    // network.
    auto document = new_service_document(request, *token);
    if (!document) co_return fail(document.error());
    co_return co_await while_using_network(token->network,
                                           install_service(request, token->network, std::move(*document)));
}

}  // namespace

Task<Result<std::string>> add_service_tenant(const Json& data, OsUser user) {
    const auto request = read_request(data);
    if (!request) co_return fail(request.error());

    // Held until the method has finished, so that the check for the name and the registration
    // cannot be split by another request. Of two requests for "web" the second waits, and is then
    // told that the name exists if the first succeeded.
    const Turn turn = co_await take_tenant_name_turn(request->name);
    if (co_await find_tenant(request->name)) co_return fail("Service name already exists");
    if (request->method == "reg_key") co_return co_await add_by_registration_key(*request);
    // Only this method needs the user, because only it reads a file on the client's behalf.
    if (request->method == "import_from_disk") co_return co_await import_from_disk(*request, user);
    co_return fail("Unknown method");
}

}  // namespace user_agent::ipc::commands
