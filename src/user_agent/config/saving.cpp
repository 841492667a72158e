#include "user_agent/config/saving.hpp"

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "zolvcore/config/repository.hpp"

namespace user_agent::config {
namespace {

constexpr logging::Target log{"zolvcore::config::config"};

/// The keys that a file of one tenant type keeps.
struct CanonicalForm {
    std::vector<std::string_view> required;
    std::vector<std::string_view> optional;
    Json defaults;
};

CanonicalForm user_form() {
    return {
        .required = {"tenant_type", "manager_transport_onion_address_no_tld", "certificate", "private_key", "network",
                     "enabled"},
        .optional = {"connection_mode", "desired_connected", "smart_switch", "local_user"},
        .defaults = {{"connection_mode", to_string(ConnectionMode::restore_last_state_on_agent_launch)}},
    };
}

CanonicalForm service_form() {
    return {
        .required = {"tenant_type", "manager_transport_onion_address_no_tld", "network", "enabled", "registration_key",
                     "uuid", "port", "ip_address", "ed25519_key"},
        .optional = {"portal", "virtual_port", "clear_services", "portal_service_type", "has_portal_credentials",
                     "onion_address"},
        .defaults = {{"portal", false}},
    };
}

Result<Json> keep_canonical_keys(const Json& document, std::string_view type, const CanonicalForm& form) {
    Json kept = form.defaults;
    const auto keep = [&](std::string_view key) {
        const Json* value = find_member(document, key);
        if (value) kept[key] = *value;
        return value != nullptr;
    };

    std::vector<std::string_view> missing;
    for (const std::string_view key : form.required) {
        if (!keep(key)) missing.push_back(key);
    }
    if (!missing.empty()) {
        return fail("Data is missing required keys for type '{}': {}. Cannot format.", type, quoted_list(missing));
    }
    std::ranges::for_each(form.optional, keep);
    return kept;
}

Result<> seal_private_key(Json& document, SecretStore& secrets) {
    const auto key = text_member(document, "private_key");
    if (!key) return fail("'private_key' field must be a string");
    auto sealed = secrets.encrypt_private_key(*key);
    if (!sealed) return fail(sealed.error());
    document["private_key"] = std::move(*sealed);
    document["private_key_encryption_method"] = private_key_encryption_method;
    return ok;
}

std::string debug_form(const Path& path) {
    return is_utf8(path.native()) ? fmt::format("Some({})", in_quotes(path.native())) : "None";
}

}  // namespace

Result<std::string> format_tenant_for_save(const Json& document, SecretStore& secrets) {
    if (document.is_null()) return fail("Data is not set. Cannot format file.");
    if (!document.is_object()) return fail("Data is not a JSON object. Cannot format.");
    const auto type = text_member(document, "tenant_type");
    if (!type) return fail("Missing 'tenant_type' field. Cannot determine format.");
    if (type != "user" && type != "service") return fail("Invalid tenant_type '{}'. Cannot format.", *type);

    auto kept = keep_canonical_keys(document, *type, type == "user" ? user_form() : service_form());
    if (!kept) return fail(kept.error());
    if (type == "user") {
        if (const auto sealed = seal_private_key(*kept, secrets); !sealed) return fail(sealed.error());
    }
    return to_pretty_json_text(*kept);
}

Task<Result<SavePayload>> prepare_config_save(TenantHandle handle) {
    const Path path = (co_await read_tenant_data(handle))->path;
    Turn turn = co_await take_tenant_file_turn(path);

    auto tenant = co_await read_tenant_data(handle);
    if (tenant->removed) co_return fail("Tenant {} has been removed", tenant->name);
    const Json document = tenant->document;
    tenant.release();

    auto text = co_await blocking([&] { return format_tenant_for_save(document, secret_store()); });
    if (!text) {
        log.error("Error while trying to format file from {}. Could not prepare save payload.", debug_form(path));
        co_return fail(text.error());
    }
    if (path.empty()) {
        log.error("Error while trying to save file on disk. Target file is unset.");
        co_return fail("Unable to save file");
    }
    co_return SavePayload{path, std::move(*text), std::move(turn)};
}

Task<Result<>> write_config_file(const SavePayload& payload) {
    return blocking([&payload] { return replace_file(payload.path, payload.text, FileAccess::with_mode(0600)); });
}

Task<Result<>> save_config_locked(TenantHandle tenant) {
    const auto payload = co_await prepare_config_save(std::move(tenant));
    if (!payload) co_return fail(payload.error());
    co_return co_await write_config_file(*payload);
}

}  // namespace user_agent::config
