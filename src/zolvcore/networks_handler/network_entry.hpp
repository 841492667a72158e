// What the agent knows of one overlay network. Reached through `read_networks` and `write_networks`.
#pragma once

#include <optional>
#include <string>

#include "base/async/race.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

namespace zolvcore::networks_handler {

struct NetworkEntry {
    /// Also the key in the networks map and the name of the network's folder.
    std::string identifier;

    /// From `control.port`, with the two connections to it. A connection is null until its port is known.
    std::optional<std::uint16_t> control_port;
    ConnectionHandle control_commands;
    ConnectionHandle control_events;

    /// From `network.port`: the daemon's SOCKS5 port, watched on 127.0.0.1 and on 44.10.0.1.
    std::optional<std::uint16_t> network_port;
    ConnectionHandle first_gateway;
    ConnectionHandle second_gateway;

    network::protocol::control_commands::CommandQueue command_queue;
    /// Follows the two port files for as long as the entry lives.
    ScopedTask watcher;
};

/// Null when there is no such network.
template <class Map>
auto* find_network(Map& networks, const std::string& identifier) {
    const auto found = networks.find(identifier);
    return found == networks.end() ? nullptr : &found->second;
}

/// Nothing for an unknown network, and until its daemon has written the port.
inline std::optional<std::uint16_t> get_network_gateway_port(const NetworksMap& networks,
                                                             const std::string& identifier) {
    const auto* entry = find_network(networks, identifier);
    return entry ? entry->network_port : std::nullopt;
}

/// A network's SOCKS5 port has been read for the first time, has changed or has become unknown.
struct GatewayPortChangedEvent {
    std::string network;
    std::optional<std::uint16_t> old_port;
    std::optional<std::uint16_t> new_port;
};

/// The daemon's SOCKS5 port has accepted the connection that watches it on 127.0.0.1.
struct GatewayConnectionEvent {
    std::string network;
    ConnectionHandle connection;
};

/// The daemon has closed that connection.
struct GatewayConnectionLostEvent {
    std::string network;
    ConnectionHandle connection;
};

}  // namespace zolvcore::networks_handler
