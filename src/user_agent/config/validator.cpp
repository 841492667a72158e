#include "user_agent/config/validator.hpp"

#include "base/net/address.hpp"
#include "base/x509.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/networks_handler/network_identifier.hpp"

namespace user_agent::config {
namespace {

constexpr logging::Target log{"user_agent::config::parser"};

/// The kinds of value that a key can be required to hold.
struct Kind {
    bool (*matches)(const Json&);
    std::string_view name;
};

constexpr Kind text{[](const Json& value) { return value.is_string(); }, "a string"};
constexpr Kind boolean{[](const Json& value) { return value.is_boolean(); }, "a boolean"};
constexpr Kind array{[](const Json& value) { return value.is_array(); }, "an array"};
constexpr Kind number_or_null{[](const Json& value) { return value.is_number() || value.is_null(); },
                              "a number or null"};

/// Keys that are absent pass.
Result<> check_kinds(const Json& document, std::initializer_list<std::pair<std::string_view, Kind>> rules) {
    for (const auto& [key, kind] : rules) {
        const Json* value = find_member(document, key);
        if (value && !kind.matches(*value)) return fail("'{}' must be {}", key, kind.name);
    }
    return ok;
}

std::optional<std::string_view> first_missing(const Json& document, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        if (!document.contains(key)) return key;
    }
    return std::nullopt;
}

Result<Bytes> pem_contents(const Json& document, std::string_view key, std::string_view what) {
    const auto pem = text_member(document, key);
    if (!pem) return fail("'{}' field must be a string", key);
    auto block = parse_pem(*pem);
    if (!block) return fail("PEM Parse Error ({}): {}", what, block.error());
    return std::move(block->contents);
}

Result<> validate_identity(const Json& document) {
    const auto certificate = pem_contents(document, "certificate", "Certificate");
    if (!certificate) return fail(certificate.error());
    if (const auto read = Certificate::from_der(*certificate); !read) {
        return fail("DER Parse Error (Certificate): {}", read.error());
    }
    const auto key = pem_contents(document, "private_key", "Private Key");
    if (!key) return fail(key.error());
    if (const auto read = check_pkcs8(*key); !read) {
        return fail("DER Parse Error (Private Key PKCS#8): {}", read.error());
    }
    return ok;
}

Result<> validate_user(const Json& document) {
    if (const auto key = first_missing(document, {"certificate", "private_key"})) {
        return fail("Missing required user field: '{}'", *key);
    }
    if (auto kinds = check_kinds(document, {{"connection_mode", text}}); !kinds) return kinds;
    if (const auto mode = text_member(document, "connection_mode"); mode && !parse_connection_mode(*mode)) {
        return fail("Invalid connection_mode value: {}", *mode);
    }
    if (auto identity = validate_identity(document); !identity) return identity;
    if (const Json* checks = find_member(document, "smart_switch")) {
        if (!checks->is_array()) return fail("smart_switch data is not an array");
        if (const auto valid = validate_smart_switch(*checks); !valid) {
            return fail("Invalid smart_switch data: {}", valid.error());
        }
    }
    if (const Json* owner = find_member(document, "local_user"); owner && !owner->is_string()) {
        return fail("'local_user' field must be a string");
    }
    log.debug("User configuration validated successfully");
    return ok;
}

Result<> validate_service(const Json& document) {
    if (const auto key = first_missing(document, {"registration_key", "uuid", "ip_address", "port", "ed25519_key"})) {
        return fail("Missing required field: '{}'", *key);
    }
    auto kinds = check_kinds(document, {{"registration_key", text}, {"uuid", text}, {"ip_address", text}});
    if (!kinds) return kinds;
    if (const auto ip = text_member(document, "ip_address"); !is_ip_address(*ip)) {
        return fail("Invalid format for 'ip_address': {}", *ip);
    }
    if (!integer_member<std::uint16_t>(document, "port")) {
        return fail("'port' must be a valid number between 0 and 65535");
    }

    kinds = check_kinds(document, {{"ed25519_key", text},
                                   {"clear_services", array},
                                   {"virtual_port", number_or_null},
                                   {"has_portal_credentials", boolean},
                                   {"portal", boolean},
                                   {"portal_service_type", text}});
    if (!kinds) return kinds;
    // A negative or fractional one reads as no virtual port; a larger one would be another port than was meant.
    if (const Json* virtual_port = find_member(document, "virtual_port");
        virtual_port && virtual_port->is_number_unsigned() &&
        !integer_member<std::uint16_t>(document, "virtual_port")) {
        return fail("'virtual_port' must be a valid number between 0 and 65535");
    }
    log.debug("Service configuration validated successfully");
    return ok;
}

Result<> validate_common(const Json& document) {
    if (const auto key = first_missing(document, {"manager_transport_onion_address_no_tld", "network", "enabled"})) {
        return fail("Missing required common field: '{}'", *key);
    }
    auto kinds = check_kinds(
        document, {{"manager_transport_onion_address_no_tld", text}, {"network", text}, {"enabled", boolean}});
    if (!kinds) return kinds;
    if (const auto valid = networks_handler::check_network_identifier(*text_member(document, "network")); !valid) {
        return fail("Invalid network field: {}", valid.error());
    }
    return ok;
}

Result<> validate_check(const Json& check, std::size_t index) {
    constexpr int max_timeout = 119;
    const std::string where = fmt::format("at index {} in 'smart_switch'", index);
    const auto missing = [&](std::string_view key) { return fail("Missing or invalid '{}' {}", key, where); };

    if (!check.is_object()) return fail("Item {} must be a JSON object", where);
    const auto type_text = text_member(check, "check_type");
    if (!type_text) return missing("check_type");
    const auto type = parse_smart_switch_check_type(*type_text);
    if (!type) return fail("Invalid 'check_type' value {}: {}", where, *type_text);
    const auto timeout = integer_member<std::uint8_t>(check, "timeout");
    if (!timeout || *timeout > max_timeout) return fail("'timeout' must be a number less than 120 {}", where);

    if (type == SmartSwitchCheckType::domain_name) {
        return text_member(check, "domain_name") ? ok : missing("domain_name");
    }
    const auto ip = text_member(check, "ipv4");
    if (!ip) return missing("ipv4");
    if (!is_ip_address(*ip)) return fail("Invalid IP format {}: '{}'", where, *ip);
    return integer_member<std::uint16_t>(check, "port") ? ok : missing("port");
}

}  // namespace

Result<> validate_config(const Json& document) {
    log.debug("Validating configuration...");
    if (document.is_null()) return fail("No JSON document provided for validation");
    if (!document.is_object()) return fail("Configuration data must be a JSON object");

    auto type = text_member(document, "tenant_type");
    if (!type) {
        type = infer_tenant_type(document);
        if (!type) return fail("Cannot infer tenant type based on current configuration");
        log.debug("Inferred tenant type: {}", *type);
    }
    if (auto common = validate_common(document); !common) return common;
    if (type == "user") return validate_user(document);
    if (type == "service") return validate_service(document);
    return fail("Invalid tenant_type '{}'. Must be 'user' or 'service'.", *type);
}

Result<> validate_smart_switch(const Json& checks) {
    for (std::size_t index = 0; index < checks.size(); ++index) {
        if (auto valid = validate_check(checks[index], index); !valid) return valid;
    }
    log.debug("Smart switch data validated successfully");
    return ok;
}

std::optional<std::string> infer_tenant_type(const Json& document) {
    if (document.contains("certificate")) return "user";
    if (document.contains("registration_key")) return "service";
    return std::nullopt;
}

}  // namespace user_agent::config
