#include "base/json.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/ipc/settings_commands.hpp"
#include "user_agent/settings/settings.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc::commands {
namespace {

using namespace network::protocol::control_commands;

constexpr logging::Target log{"user_agent::ipc::commands::set_authentication_audit"};

constexpr auto setting_name = "Authentication_audit";

Result<bool> read_enable(const Json* data) {
    if (!data) return fail("Missing data field");
    if (const auto flag = bool_member(*data, "enable")) return *flag;
    if (const auto number = integer_member<std::uint8_t>(*data, "enable"); number && *number <= 1) return *number == 1;
    return fail("Missing or invalid 'enable' field");
}

/// A daemon that is skipped learns it when it is next resynchronised.
Task<> tell_daemons(bool enable) {
    const auto daemons = co_await networks_handler::list_daemons();
    for (const auto& network : daemons.without_control) {
        log.debug("No commands connection for network {}, skipping authentication command", network);
    }
    const auto queue = enable ? queue_enable_authentication : queue_disable_authentication;
    for (const auto& network : daemons.with_control) {
        log.debug("Sending {}_ZOLVANE_AUTHENTICATION to network {}", enable ? "ENABLE" : "DISABLE", network);
        co_await queue(network);
    }
}

Task<Result<>> switch_audit(const Json* data) {
    const auto enable = read_enable(data);
    if (!enable) co_return fail(enable.error());
    if (const auto opened = co_await settings::check_settings_file(); !opened) {
        log.error("set_authentication_audit: Unable to open settings file: {}", opened.error());
        co_return fail("filesystem error");
    }
    if (const auto stored = co_await settings::set_setting_value(setting_name, *enable); !stored) {
        log.error("set_authentication_audit: Cannot update setting: {}", stored.error());
        co_return fail("unknown error");
    }
    log.debug("Authentication_audit set to {}", *enable);
    publish_settings_event(setting_name);
    co_await tell_daemons(*enable);
    co_return ok;
}

}  // namespace

Task<Json> set_authentication_audit(const IpcRequest& request) {
    co_return outcome_reply("success", co_await switch_audit(request.data), 1, 0);
}

}  // namespace user_agent::ipc::commands
