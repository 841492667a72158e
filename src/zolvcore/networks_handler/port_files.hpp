// The two files in which a daemon says where it listens. The agent only ever reads them.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/networks_handler/network_folder.hpp"

namespace zolvcore::networks_handler {

struct NetworkPorts {
    std::optional<std::uint16_t> control_port;
    std::optional<std::uint16_t> network_port;
};

/// Logs why a file gives no port. Blocks.
std::optional<std::uint16_t> read_port_file(const Path& path);

Task<NetworkPorts> read_network_ports(NetworkFolder folder);

/// Gives a network those of the ports that it lacks, with their connections. What it has stays: following a change
/// is the watcher's job.
Task<> fill_in_ports(std::string identifier, NetworkPorts ports);

/// Reads the files of a network that lacks a port. False when there was nothing to do, or nothing to read.
Task<bool> ensure_network_ports_loaded(std::string identifier);

}  // namespace zolvcore::networks_handler
