// Tenant files in every form. Whatever loads must load again once it is saved.
#include "fuzzing.hpp"
#include "user_agent/config/enricher.hpp"
#include "user_agent/config/parser.hpp"
#include "user_agent/config/saving.hpp"
#include "user_agent/config/validator.hpp"
#include "zolvcore/config/identity.hpp"

using namespace user_agent;
using namespace user_agent::config;

void fuzz(ByteView input) {
    static SecretStore secrets{std::filesystem::temp_directory_path() / "secrets"};
    static const std::string key_is_created = secrets.encrypt_private_key("").value();

    const std::string_view text = text_of(input);
    if (!is_utf8(text)) return;
    std::ignore = secrets.decrypt_private_key(private_key_encryption_method, text);

    auto document = parse_config(text, secrets);
    if (!document) return;
    std::ignore = service_tenant_data_from_json(*document);
    std::ignore = compute_authentication_username({.document = *document});
    if (const Json* checks = find_member(*document, "smart_switch"); checks && checks->is_array()) {
        std::ignore = parse_smart_switch_data(*checks);
        std::ignore = validate_smart_switch(*checks);
    }
    if (!validate_config(*document) || tenant_type_of(*document) == TenantType::undefined) return;

    const auto again = parse_config(format_tenant_for_save(*document, secrets).value(), secrets);
    if (!again || !validate_config(*again)) panic("a saved file does not load");
}
