// The set of overlay networks: each is a folder, a system service that runs its daemon, and an entry in the map.
//
// Every call locks for itself, so hold no access. Adding, reconfiguring and deleting take seconds, and take turns on
// each identifier; the rest of the agent goes on meanwhile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/networks_handler/network_service.hpp"
#include "zolvcore/networks_handler/port_files.hpp"

namespace zolvcore::networks_handler {

/// Takes in the networks of earlier runs, starts their daemons and refreshes their rc files. Once, at start-up.
Task<> init_networks_handler();

/// Succeeds once the network is in the map with its daemon started; its ports may come later. A failure leaves nothing
/// behind, except a folder that already held an rc file.
Task<Result<>> add_network(std::string identifier);

/// Removes the entry, the service and the folder, whichever of them exist. `still_unwanted` is asked when the
/// identifier's turn has come, and can call the deletion off.
Task<> delete_network(std::string identifier, std::function<Task<bool>()> still_unwanted = {});

/// Once the TUN interface holds its address: launches the gateway connections to that address, which wait until then,
/// since nothing may be sent to a pool address by the default route. Once, at start-up.
Task<> launch_interface_gateways();

/// Rebuilds every rc file from DNS and the proxy settings, and restarts the daemons whose file has changed.
Task<> reconfigure_networks();

/// The identifiers in the map, in ascending order.
Task<std::vector<std::string>> list_networks();
Task<bool> has_network(std::string identifier);

/// The networks, by whether their daemon has ever shown its control port.
struct Daemons {
    std::vector<std::string> with_control;
    std::vector<std::string> without_control;
};

Task<Daemons> list_daemons();

/// Whether the connection that watches the daemon's SOCKS5 port is established.
Task<bool> get_network_info(std::string identifier);

}  // namespace zolvcore::networks_handler
