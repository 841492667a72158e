#include "user_agent/ipc/commands/common.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "user_agent/config/saving.hpp"

namespace user_agent::ipc::commands {

Task<Turn> take_tenant_name_turn(const std::string& name) {
    static KeyedMutex turns;
    return turns.lock(name);
}

Task<> save_or_log(TenantHandle tenant, const logging::Target& log) {
    const auto saved = co_await config::save_config_locked(tenant);
    if (saved) co_return;
    const std::string name = (co_await read_tenant_data(tenant))->name;
    log.error("Failed to save tenant configuration for {}: {}", name, saved.error());
}

bool is_unattended(config::ConnectionMode mode) {
    return !config::follows_graphical_client(mode);
}

Result<std::optional<std::uint16_t>> read_optional_port(const Json& data, std::string_view key,
                                                        std::string_view too_large) {
    const Json* member = find_member(data, key);
    if (!member || !member->is_number_unsigned()) return std::nullopt;
    const auto port = narrow<std::uint16_t>(member->get<std::uint64_t>());
    if (!port) return fail(std::string{too_large});
    return port;
}

Result<TenantList> read_tenant_list(const Json* data) {
    constexpr std::size_t max_names = 4096;
    if (!data) return fail("Missing data");
    const Json* tenants = find_member(*data, "tenants");
    if (!tenants || !tenants->is_array()) return fail("Missing tenants field or not a list");
    const auto type = text_member(*data, "tenant_type");
    if (!type) return fail("Missing tenant_type field or not a string");
    if (tenants->size() > max_names) return fail("Too many tenants");
    return TenantList{.tenant_type = *type, .names = {tenants->begin(), tenants->end()}};
}

std::optional<std::string> tenant_name(const Json& element, std::string_view command, const logging::Target& log) {
    if (element.is_string()) return element.get<std::string>();
    log.error("Received an object that is not a String in the {} IPC command. Ignored", command);
    return std::nullopt;
}

Json acknowledgement(const std::string& name, const Result<>& outcome) {
    Json item = outcome_reply("ack", outcome);
    item["tenant_name"] = name;
    return item;
}

}  // namespace user_agent::ipc::commands
