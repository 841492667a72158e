#include "zolvcore/network/protocol/transport/cell/service_configuration.hpp"

#include "base/net/address.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target declaration_log{
    "zolvcore::network::protocol::transport::cell::decl_f_srv_conf::decl_f_srv_conf"};
constexpr logging::Target change_log{"zolvcore::network::protocol::transport::cell::set_srv_conf::set_srv_conf"};

std::string join_clear_services(const config::ServiceTenantData& service, std::string_view separator) {
    std::vector<std::string_view> texts;
    texts.reserve(service.clear_services.size());
    for (const auto& address : service.clear_services) texts.push_back(address.text);
    return fmt::to_string(fmt::join(texts, separator));
}

Bytes portal_fields(const config::PortalConfiguration& portal) {
    const auto rdp = portal.rdp_credentials.value_or(config::PortalRdpCredentials{});
    return terminated(
        {to_string(portal.service_type), portal.ssh_private_key.value_or(""), rdp.rdp_username, rdp.rdp_password});
}

/// `kind` is that of the SetSrvConfError.
Failure refusal(std::string_view kind, std::string_view text) {
    return fail("{}({})", kind, in_quotes(text));
}

Result<> read_portal_part(std::string_view part, ServiceReconfigurationEvent& change) {
    ByteReader fields{bytes_of(part)};
    if (!fields.take_until(0)) return refusal("InvalidPayloadFormat", "Missing first null byte");
    const auto type = fields.take_until(0);
    if (!type) return refusal("InvalidPayloadFormat", "Missing second null byte");
    const auto has_credentials = fields.u8();
    if (!has_credentials) return refusal("InvalidPayloadFormat", "Missing has portal credentials byte");

    change.portal_service_type = config::parse_portal_service_type(text_of(*type));
    change.has_portal_credentials = has_credentials == 1;
    return ok;
}

Result<std::uint16_t> read_port(std::string_view role, std::string_view text) {
    const auto port = parse_port(text);
    if (port) return port;
    change_log.error("Invalid {} port number '{}' in SET_SRV_CONF payload: {}", role, text, port.error());
    return refusal("InvalidPortNumber", fmt::format("Invalid {} port: '{}'", role, text));
}

}  // namespace

std::optional<Bytes> declaration_payload(const config::ServiceTenantData& service, RfcVersion version,
                                         std::string_view tenant_name) {
    const std::uint16_t front_port = service.virtual_port.value_or(service.port);
    const auto triple = fmt::format("{}:{}:{}", front_port, service.ip, service.port);
    const bool knows_portals = version >= rfc::portal_services;

    ByteWriter payload;
    if (knows_portals && service.is_portal_service) {
        const auto portal = service.portal_configuration.value_or(config::PortalConfiguration{});
        return payload.u8(1).bytes(terminated({triple})).bytes(portal_fields(portal)).take();
    }
    if (trim(service.onion_address).empty()) return std::nullopt;

    if (knows_portals) {
        payload.u8(0).bytes(terminated({triple, service.onion_address}));
    } else {
        declaration_log.info(
            "Tenant {}: Preparing to send DECL_F_SRV_CONF cell. FrontPort={}, FinalService='{}:{}', ClearServices='{}'",
            tenant_name, front_port, service.ip, service.port, join_clear_services(service, ", "));
        payload.bytes(terminated({service.onion_address, triple}));
    }
    return payload.text(join_clear_services(service, ",")).take();
}

Result<PortalAcceptance> parse_portal_acceptance(ByteView fields) {
    ByteReader reader{fields};
    const auto has_credentials = reader.u8();
    const auto token = reader.take_until(0);
    if (!has_credentials || !token) return fail("Missing tunnel_server_hostname");
    const auto host = reader.take_until(0);
    const auto port = parse_port(first_field(text_of(reader.rest())));
    if (!host || !port) return fail("Invalid tunnel_server_port");

    return PortalAcceptance{has_credentials != 0, to_utf8_lossy(text_of(*token)), to_utf8_lossy(text_of(*host)), *port};
}

Result<ServiceReconfigurationEvent> parse_reconfiguration(std::string_view text, bool has_portal_part) {
    const auto parts = split(text, ":");
    if (parts.size() < (has_portal_part ? 4 : 3)) {
        change_log.error("Invalid payload format for SET_SRV_CONF: {}. Expected 3 parts.", text);
        return refusal("InvalidPayloadFormat", "Expected 3 parts separated by ':'");
    }
    ServiceReconfigurationEvent change{.ip = std::string{parts[1]}};
    if (has_portal_part) {
        // To the end of the text, since it may hold colons of its own.
        const auto portal_part = text.substr(parts[3].data() - text.data());
        if (const auto read = read_portal_part(portal_part, change); !read) return fail(read.error());
    }

    const auto front_port = read_port("front", parts[0]);
    if (!front_port) return fail(front_port.error());
    if (!is_ip_address(change.ip)) {
        change_log.error("Invalid final service IP address '{}' in SET_SRV_CONF payload: invalid IP address syntax",
                         change.ip);
        return refusal("InvalidIpAddress", fmt::format("Invalid IP address: '{}'", change.ip));
    }
    const auto final_port = read_port("final", parts[2]);
    if (!final_port) return fail(final_port.error());

    change.virtual_port = *front_port;
    change.port = *final_port;
    change.deactivate = change.port == 0 && change.ip == "0.0.0.0";
    return change;
}

}  // namespace zolvcore::network::protocol::transport::cell
