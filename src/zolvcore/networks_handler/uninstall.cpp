#include "zolvcore/networks_handler/uninstall.hpp"

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_service.hpp"
#include "zolvcore/system/service_manager.hpp"

namespace zolvcore::networks_handler {
namespace {

Task<> remove_network_service(const Path& folder) {
    const std::string identifier = folder.filename();
    if (!is_utf8(identifier)) {
        log.error("Error converting filename of {}", in_quotes(folder.native()));
        co_return;
    }

    const std::string service = network_service_name(identifier);
    if (co_await system::stop_service(service)) {
        log.info("Successfully stopped service {}", service);
    } else {
        log.warn("Could not stop service {}", service);
    }
    if (co_await system::uninstall_service(service)) {
        log.info("Successfully uninstalled service {}", service);
    } else {
        log.error("Failed to uninstall service {}", service);
    }

    std::error_code error;
    co_await blocking([&] { std::filesystem::remove_all(folder, error); });
    if (error) log.error("Unable to remove network folder: {}", error.message());
}

}  // namespace

Task<> remove_all_network_services() {
    log.info("Removing all Zolvane network services...");
    const auto networks = config::get_networks_folder();
    if (!networks) {
        log.error("Unable to get networks folder for removing network service");
        co_return;
    }
    const auto listing = co_await blocking([&] { return read_folder(*networks); });
    if (!listing) {
        log.error("Error when trying to access networks folder");
        co_return;
    }
    for (const Path& entry : listing->entries) {
        if (is_folder(entry)) co_await remove_network_service(entry);
    }
    // The entries listed before the failure have been removed all the same.
    if (listing->error) log.error("Error while reading networks folder entry");
}

}  // namespace zolvcore::networks_handler
