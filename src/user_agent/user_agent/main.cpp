#include "user_agent/user_agent/main.hpp"

#include <algorithm>
#include <iostream>

#include "logging/time_format.hpp"
#include "user_agent/event_handler/control/resynchronisation.hpp"
#include "user_agent/event_handler/event_handler.hpp"
#include "user_agent/ipc/ipc.hpp"
#include "user_agent/settings/settings.hpp"
#include "user_agent/settings/traceability.hpp"
#include "user_agent/tenant/network.hpp"
#include "user_agent/tenant/startup.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/logger/logger.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/networks_handler/uninstall.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/routing/routing.hpp"
#include "zolvcore/system/device_identifier.hpp"
#include "zolvcore/websocket_logger/websocket_logger.hpp"

namespace user_agent {
namespace {

using logging::Level;
using network::protocol::control_events::ControlEventsCircBuiltEvent;

constexpr logging::Target log{"user_agent::user_agent::main"};

constexpr int status_no_log_folder = 252;
constexpr int status_no_workspace = 253;

constexpr auto logger_name = "ZolvaneAgent";

void start_console_log() {
    logger::init_logger(logger_name, logger::console_logger_config(logger_name, Level::debug));
    log.info("ZolvaneAgent started in non-service mode with logger initialised");
}

Result<> start_file_log() {
    const auto folder = zolvcore::config::get_log_folder();
    if (!folder) return fail(folder.error());
    const Path file = *folder / logging::format_time("%b_%d_%H_%M_%S_user-agent");
    logger::init_logger(logger_name, logger::file_logger_config(logger_name, Level::info, file));
    return ok;
}

void silence_service_table() {
    logger::update_logger_config(logger_name,
                                 {.level = Level::off, .target = "zolvcore::service", .appender = logger_name});
}

void init_device_identifier() {
    if (const auto derived = system::derive_device_identifier()) {
        log.debug("Successfully initialized device identifier");
    } else {
        log.error("Failed to initialize device identifier: {}", derived.error());
    }
}

Task<> circ_built_log_subscriber(ControlEventsCircBuiltEvent event) {
    log.trace("PubSub: ControlEventsCircBuiltEvent received (circ_number={})", event.circ_number);
    co_return;
}

/// Each step relies on those before it. One that fails logs why, and the start-up goes on.
Task<> start_components() {
    co_await settings::init_settings();
    init_device_identifier();
    zolvcore::network::protocol::transport::init_transport_module();
    co_await networks_handler::init_networks_handler();
    co_await routing::start_routing();
    co_await networks_handler::launch_interface_gateways();
    websocket_logger::start_websocket_logger();
    co_await event_handler::start_event_handlers();
    co_await tenant::init_config_and_launch();
    event_handler::control::release_resynchronisation();
    co_await tenant::ensure_tenant_network();
    co_await tenant::remove_unused_networks();
    co_await settings::configure_traceability_logger_on_networks();
    pub_sub::spawn_subscriber<ControlEventsCircBuiltEvent>(circ_built_log_subscriber);
}

}  // namespace

Task<int> run_agent(std::vector<std::string> arguments) {
    const auto has_option = [&](std::string_view option) { return std::ranges::count(arguments, option) > 0; };

    if (has_option("--no-service")) {
        start_console_log();
    } else if (const auto started = start_file_log(); !started) {
        std::cout << "Unable to init workspace for the following reason: " << started.error().text << '\n';
        co_return status_no_log_folder;
    }
    silence_service_table();

    if (const auto workspace = zolvcore::config::init_workspace(); !workspace) {
        log.error("Unable to init workspace for the following reason: {}", workspace.error());
        co_return status_no_workspace;
    }

    if (has_option("--uninstall")) {
        log.info("Uninstalling network services...");
        co_await networks_handler::remove_all_network_services();
        co_return EXIT_SUCCESS;
    }

    co_await start_components();
    co_await ipc::ipc_server_task();
    co_return EXIT_FAILURE;
}

}  // namespace user_agent
