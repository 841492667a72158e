#include "user_agent/settings/traceability.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::settings {
namespace {

using network::protocol::control_commands::TraceabilityLoggerConfig;
using zolvcore::settings::get_setting;
using zolvcore::settings::get_setting_value;

constexpr logging::Target log{"user_agent::settings::settings"};

struct RequiredSetting {
    std::string_view name;
    std::string_view wrong_kind;
};

constexpr RequiredSetting target{"Traceability_logger_target", "Traceability logger target setting is not a string"};
constexpr RequiredSetting path{"Traceability_logger_path", "Traceability logger path setting is not a string"};
constexpr RequiredSetting filename_format{"Traceability_logger_filename_format",
                                          "Traceability logger filename format setting is not a string"};
constexpr RequiredSetting max_size{"Traceability_logger_max_size",
                                   "Traceability logger max size setting is not an integer"};
constexpr RequiredSetting address{"Traceability_syslog_server_address",
                                  "Traceability logger syslog server address setting is not a string"};
constexpr RequiredSetting port{"Traceability_syslog_server_port",
                               "Traceability logger syslog server port setting is not an integer"};
constexpr RequiredSetting protocol{"Traceability_syslog_server_protocol",
                                   "Traceability logger syslog server protocol setting is not a string"};

Result<> check_kinds() {
    for (const auto& required : {target, path, filename_format, max_size, address, port, protocol}) {
        const auto setting = get_setting(required.name);
        if (!setting) return fail("Unable to get traceability logger configuration from settings file.");
        if (setting->value.index() != setting->default_value.index()) return fail(std::string{required.wrong_kind});
    }
    return ok;
}

std::optional<std::string> text(const RequiredSetting& setting) {
    return get_setting_value<std::string>(setting.name);
}

std::optional<std::uint16_t> number(const RequiredSetting& setting) {
    return narrow<std::uint16_t>(*get_setting_value<std::int32_t>(setting.name));
}

/// For settings that have passed `check_kinds`.
Result<TraceabilityLoggerConfig> stored_config() {
    TraceabilityLoggerConfig config{*text(target), text(path),   text(filename_format), number(max_size),
                                    text(address), number(port), text(protocol)};
    constexpr std::string_view refusal = "Unable to send traceability logger configuration to networks";
    if (config.target != "console" && config.target != "file" && config.target != "syslog") {
        return fail("{}: unknown specified target", refusal);
    }
    if (config.target == "file" && !config.max_size) return fail("{}: {} is out of range", refusal, max_size.name);
    if (config.target == "syslog" && !config.port) return fail("{}: {} is out of range", refusal, port.name);
    return config;
}

}  // namespace

Task<> configure_traceability_logger_on_networks() {
    if (const auto usable = check_kinds(); !usable) {
        log.error("{}", usable.error());
        co_return;
    }
    const auto networks = (co_await networks_handler::list_daemons()).with_control;
    if (networks.empty()) co_return;

    const auto config = stored_config();
    if (!config) {
        log.error("{}", config.error());
        co_return;
    }
    for (const auto& identifier : networks) co_await queue_configure_traceability_logger(identifier, *config);
}

}  // namespace user_agent::settings
