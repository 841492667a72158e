#include "user_agent/ipc/traceability_command.hpp"

#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "user_agent/ipc/daemons.hpp"
#include "user_agent/settings/settings.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::ipc {
namespace {

using network::protocol::control_commands::queue_configure_traceability_logger;
using network::protocol::control_commands::TraceabilityLoggerConfig;

constexpr logging::Target log{"user_agent::ipc::ipc"};

/// A text that is short enough, and cannot end the control line in which it travels.
std::optional<std::string> read_line(const Json& data, std::string_view key, std::size_t max_size) {
    auto text = text_member(data, key);
    if (!text || text->size() > max_size || has_control_character(*text)) return std::nullopt;
    return text;
}

Result<TraceabilityLoggerConfig> read_file_config(const Json& data) {
    TraceabilityLoggerConfig config{
        .target = "file",
        .path = read_line(data, "path", 5000),
        .filename_format = read_line(data, "filename_format", 100),
        .max_size = integer_member<std::uint16_t>(data, "max_size"),
    };
    if (!config.path || !config.filename_format || !config.max_size) return fail("invalid_file_config");
    return config;
}

Result<TraceabilityLoggerConfig> read_syslog_config(const Json& data) {
    TraceabilityLoggerConfig config{
        .target = "syslog",
        .address = read_line(data, "address", 100),
        .port = integer_member<std::uint16_t>(data, "port"),
        .protocol = read_line(data, "protocol", 10),
    };
    if (!config.address || !config.port || !config.protocol) return fail("invalid_syslog_config");
    if (config.protocol != "TCP" && config.protocol != "UDP") return fail("invalid_protocol");
    if (has_white_space(*config.address)) return fail("invalid_syslog_config");
    return config;
}

Result<TraceabilityLoggerConfig> read_config(const Json* data) {
    if (!data) return fail("missing_data");
    const auto target = text_member(*data, "target");
    if (target == "console") return TraceabilityLoggerConfig{.target = "console"};
    if (target == "file") return read_file_config(*data);
    if (target == "syslog") return read_syslog_config(*data);
    return fail("invalid_target");
}

/// Yields the networks whose daemon has refused, or has not answered.
Task<std::vector<std::string>> configure_daemons(std::vector<std::string> networks, TraceabilityLoggerConfig config) {
    auto verdicts = ask_daemons<bool>(
        networks, [config](std::string network) { return queue_configure_traceability_logger(network, config); });
    std::vector<std::string> failed;
    while (const auto verdict = co_await verdicts.receive()) {
        if (verdict->value != true) failed.push_back(verdict->network);
    }
    co_return failed;
}

/// The settings of the other targets are reset.
Task<Result<>> store_config(TraceabilityLoggerConfig config) {
    if (const auto writable = co_await settings::check_settings_file(); !writable) {
        log.error("Unable to open settings file: {}", writable.error());
        co_return fail("saving_error");
    }
    const auto stored = co_await settings::set_setting_values({
        {"Traceability_logger_target", config.target},
        {"Traceability_logger_path", config.path.value_or("")},
        {"Traceability_logger_filename_format", config.filename_format.value_or("")},
        {"Traceability_logger_max_size", std::int32_t{config.max_size.value_or(0)}},
        {"Traceability_syslog_server_address", config.address.value_or("")},
        {"Traceability_syslog_server_port", std::int32_t{config.port.value_or(0)}},
        {"Traceability_syslog_server_protocol", config.protocol.value_or("TCP")},
    });
    if (!stored) {
        log.error("Error updating settings: {}", stored.error());
        co_return fail("saving_error");
    }
    log.debug("Traceability logger configuration saved.");
    co_return ok;
}

}  // namespace

Task<Json> save_traceability_logger_config(const IpcRequest& request) {
    const auto config = read_config(request.data);
    if (!config) co_return outcome_reply("success", fail(config.error()));
    const auto daemons = co_await networks_handler::list_daemons();
    if (!daemons.without_control.empty()) co_return outcome_reply("success", fail("networks_error"));

    const auto failed = co_await configure_daemons(daemons.with_control, *config);
    if (failed.empty()) co_return outcome_reply("success", co_await store_config(*config));

    log.error("Could not save traceability logger configuration for the following networks: {}",
              fmt::to_string(fmt::join(failed, ", ")));
    Json reply = outcome_reply("success", fail("networks_error_list"));
    reply["error_networks"] = failed;
    co_return reply;
}

}  // namespace user_agent::ipc
