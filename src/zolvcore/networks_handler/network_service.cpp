#include "zolvcore/networks_handler/network_service.hpp"

#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_folder.hpp"
#include "zolvcore/networks_handler/network_identifier.hpp"
#include "zolvcore/system/service_manager.hpp"

namespace zolvcore::networks_handler {
namespace {

bool accepts(std::string_view identifier, std::string_view action) {
    const auto valid = check_network_identifier(identifier);
    if (!valid) log.error("Rejected invalid network identifier before {} network service: {}", action, valid.error());
    return valid.has_value();
}

Result<system::ServiceDefinition> definition_of(std::string_view identifier) {
    const auto folder = validated_network_folder(identifier);
    if (!folder) return fail(folder.error());
    const auto workspace = config::get_workspace_folder();
    if (!workspace) return fail(workspace.error());
    return system::ServiceDefinition{
        .name = network_service_name(identifier),
        .program = *workspace / "bin" / "zolvane-agent-gateway",
        .arguments = {"-f", folder->rc_file()},
    };
}

}  // namespace

std::string network_service_name(std::string_view identifier) {
    return fmt::format("zolvane-network-{}", identifier);
}

Task<bool> install_network_service(std::string identifier) {
    if (!accepts(identifier, "installing")) co_return false;
    const auto definition = definition_of(identifier);
    if (!definition) {
        log.error("{}", definition.error());
        co_return false;
    }
    if (const auto installed = co_await system::install_service(*definition); !installed) {
        log.warn("Could not install service {}: {}", definition->name, installed.error());
        co_return false;
    }
    log.info("Service successfully installed: {}", definition->name);
    co_return true;
}

Task<bool> start_network_service(std::string identifier) {
    if (!accepts(identifier, "starting")) co_return false;
    const auto service = network_service_name(identifier);
    if (const auto started = co_await system::start_service(service); !started) {
        log.warn("Unable to start service {}: {}", service, started.error());
        co_return false;
    }
    log.info("Successfully started service {}", service);
    co_return true;
}

Task<bool> stop_network_service(std::string identifier) {
    if (!accepts(identifier, "stopping")) co_return false;
    const auto service = network_service_name(identifier);
    if (const auto stopped = co_await system::stop_service(service); !stopped) {
        log.warn("Unable to stop service {}: {}", service, stopped.error());
        co_return false;
    }
    log.info("Successfully stopped service {}", service);
    co_return true;
}

Task<bool> restart_network_service(std::string identifier) {
    if (!accepts(identifier, "restarting")) co_return false;
    if (!co_await stop_network_service(identifier)) co_return false;
    co_await sleep_for(restart_pause);
    co_return co_await start_network_service(identifier);
}

}  // namespace zolvcore::networks_handler
