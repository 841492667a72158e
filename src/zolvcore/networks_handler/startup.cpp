// Takes in the networks that earlier runs have left in the networks folder. No failure stops the start-up.
#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "logging/debug_form.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/network_connections.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/networks_handler/watcher.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/system/securing.hpp"

namespace zolvcore::networks_handler {
namespace {

using PortSnapshot = std::map<std::string, NetworkPorts>;

/// Blocks.
void reset_secrets_access(const NetworkFolder& folder) {
    if (const auto secured = system::secure_folder_tree(folder.secrets()); !secured) {
        log.error("Error while resetting secrets folder access rights for current network entry: {}", secured.error());
    }
    if (const auto secured = system::secure_file(folder.cookie_file()); !secured) {
        log.error("Error while resetting cookie file access rights for current network entry: {}", secured.error());
    }
}

Task<> repair_secrets(NetworkFolder folder) {
    if (path_exists(folder.secrets())) co_return co_await blocking([&] { reset_secrets_access(folder); });

    log.info("No secrets folder found for current network entry. Will create it now.");
    if (const auto created = co_await blocking([&] { return system::secure_folder(folder.secrets()); }); !created) {
        log.error("Error while creating secrets folder for current network entry: {}", created.error());
    }
    // The daemon writes its cookie only when it starts.
    if (!co_await restart_network_service(folder.path.filename())) {
        log.error("Error while restarting network after secrets folder creation");
    }
}

Task<> scan_networks_folder() {
    const auto networks_folder = config::get_networks_folder();
    if (!networks_folder) {
        log.error("Unable to get networks folder : {}", networks_folder.error());
        co_return;
    }
    const auto listing = read_folder(*networks_folder);
    if (!listing) log.error("Error when trying to access networks folder : {}", listing.error());

    const auto entries = listing ? listing->entries : std::vector<Path>{};
    for (const Path& path : entries) {
        if (!is_folder(path)) continue;
        const NetworkFolder folder{path};
        co_await repair_secrets(folder);
        if (const auto added = co_await add_watched_entry(folder); !added) {
            log.error("Could not load the network in {}: {}", path, added.error());
        }
    }
    if (listing && listing->error) log.error("Error while reading networks folder entry: {}", *listing->error);
    log.info("Init Networks handler done");
}

Task<PortSnapshot> start_daemons() {
    PortSnapshot snapshot;
    for (const auto& identifier : co_await list_networks()) {
        const auto folder = validated_network_folder(identifier);
        if (!folder) {
            log.error("Unable to get validated network folder : {}", folder.error());
            continue;
        }
        const auto ports = co_await read_network_ports(*folder);
        co_await install_network_service(identifier);
        co_await start_network_service(identifier);
        co_await pub_sub::publish(GatewayPortChangedEvent{identifier, std::nullopt, ports.network_port});
        snapshot[identifier] = ports;
    }
    co_return snapshot;
}

/// The watchers are running already, and a port that one of them has stored is the newer.
bool snapshot_applies(std::string_view kind, std::string_view identifier, std::optional<std::uint16_t> current,
                      std::optional<std::uint16_t> snapshot) {
    if (!current) return snapshot.has_value();
    log.warn(
        "Skipping initial {} port snapshot for network {} because a newer value is already present: "
        "current=Some({}), snapshot={}",
        kind, identifier, *current, logging::debug_form(snapshot));
    return false;
}

Task<> apply_snapshot(PortSnapshot snapshot) {
    const auto networks = co_await write_networks();
    for (auto& [identifier, entry] : *networks) {
        const auto port = snapshot[identifier].network_port;
        if (snapshot_applies("network", identifier, entry.network_port, port)) {
            co_await replace_gateway_connections(entry, port);
        }
    }
    for (auto& [identifier, entry] : *networks) {
        const auto port = snapshot[identifier].control_port;
        if (snapshot_applies("control", identifier, entry.control_port, port)) {
            co_await update_control_connections(entry, *port);
        }
    }
}

}  // namespace

Task<> init_networks_handler() {
    log.info("Initializing Networks handler...");
    co_await scan_networks_folder();
    co_await apply_snapshot(co_await start_daemons());
    co_await reconfigure_networks();
    log.info("Finished Networks handler initialisation.");
}

}  // namespace zolvcore::networks_handler
