#include "user_agent/config/parser.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/x509.hpp"
#include "build_settings.hpp"
#include "zolvcore/config/identity.hpp"

namespace user_agent::config {
namespace {

constexpr logging::Target log{"user_agent::config::parser"};

using Lines = std::span<const std::string_view>;

/// The optional lines of a legacy service file: its clear services, then its virtual port.
Result<> read_optional_lines(Lines rest, Json& document) {
    document["clear_services"] = rest.empty() ? Json::array() : Json(split(rest[0], ","));
    document["virtual_port"] = rest.size() == 1 ? Json{} : document["port"];
    if (rest.size() < 2 || rest[1].empty()) return ok;

    const auto virtual_port = parse_integer<std::uint16_t>(rest[1]);
    if (!virtual_port) return fail("Invalid virtual port number '{}' on line 6: not a number up to 65535", rest[1]);
    document["virtual_port"] = *virtual_port;
    return ok;
}

Result<> open_private_key(Json& document, SecretStore& secrets) {
    const auto method = text_member(document, "private_key_encryption_method");
    if (!method) return fail("'private_key_encryption_method' field must be a string");
    if (*method != private_key_encryption_method) {
        return fail("Unsupported private key encryption method '{}'", *method);
    }
    const auto sealed = text_member(document, "private_key");
    if (!sealed) return fail("'private_key' field must be a string when encryption method is set");

    auto opened = secrets.decrypt_private_key(*method, *sealed);
    if (!opened) return fail(opened.error());
    document["private_key"] = std::move(*opened);
    return ok;
}

}  // namespace

Result<Json> parse_legacy_user_config(std::string_view text) {
    log.debug("Parsing user tenant legacy format");
    const auto all = lines(text);
    if (all.empty()) return fail("Bad format");

    std::string_view address = all.front();
    if (constexpr std::string_view tld = ".onion"; address.ends_with(tld)) address.remove_suffix(tld.size());
    Lines rest = Lines{all}.subspan(1);
    const auto certificate = take_pem_block(rest, "CERTIFICATE");
    if (!certificate) return fail("Bad format. Unable to extract certificate");
    const auto private_key = take_pem_block(rest, "PRIVATE KEY");
    if (!private_key) return fail("Bad format. Unable to extract private key");

    // Only now is the first line known to be an address; in a service's file it is the registration key.
    log.debug("Read manager transport address : {}", address);
    log.debug("Read private key from legacy tenant config");
    log.debug("Parsed user tenant legacy format successfully");
    return Json{
        {"tenant_type", "user"},
        {"manager_transport_onion_address_no_tld", address},
        {"certificate", *certificate},
        {"private_key", *private_key},
        {"network", rest.empty() ? build_settings::default_network : rest.front()},
        {"enabled", true},
        {"connection_mode", to_string(ConnectionMode::restore_last_state_on_agent_launch)},
    };
}

Result<Json> parse_legacy_service_config(std::string_view text) {
    log.debug("Parsing service tenant legacy format");
    const auto all = lines(text);
    if (all.size() < 4) return fail("Invalid legacy service format: Expected at least 4 lines, got {}", all.size());

    const auto manager = leading_onion_address(all[0]);
    if (!manager) return fail("Invalid legacy service format: line 1 is shorter than 56 characters");
    const std::string_view endpoint = all[2];
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("Invalid legacy service format: Cannot parse IP:Port from line 3 ('{}')", endpoint);
    }
    const auto port = parse_integer<std::uint16_t>(endpoint.substr(colon + 1));
    if (!port) return fail("Invalid port number '{}' on line 3: not a number up to 65535", endpoint.substr(colon + 1));

    Json document{
        {"tenant_type", "service"},
        {"manager_transport_onion_address_no_tld", *manager},
        {"registration_key", all[0]},
        {"uuid", all[1]},
        {"ip_address", endpoint.substr(0, colon)},
        {"port", *port},
        {"ed25519_key", all[3]},
        {"network", build_settings::default_network},
        {"enabled", true},
    };
    if (const auto read = read_optional_lines(Lines{all}.subspan(4), document); !read) return fail(read.error());
    log.debug("Parsed service tenant legacy format successfully");
    return document;
}

Result<Json> parse_json_config(std::string_view text, SecretStore& secrets) {
    log.debug("Parsing json format");
    auto document = parse_json(text);
    if (!document) return fail("Invalid JSON format: {}", document.error());
    if (!document->is_object()) return fail("Configuration must be a JSON object");

    if (document->contains("private_key_encryption_method")) {
        if (const auto opened = open_private_key(*document, secrets); !opened) return fail(opened.error());
    }
    return document;
}

Result<Json> parse_config(std::string_view text, SecretStore& secrets) {
    // The parsers' own errors stay unsaid: they can quote a line of the file.
    if (auto document = parse_legacy_user_config(text)) return document;
    if (auto document = parse_legacy_service_config(text)) return document;
    if (auto document = parse_json_config(text, secrets)) return document;
    return fail("Unable to parse file");
}

}  // namespace user_agent::config
