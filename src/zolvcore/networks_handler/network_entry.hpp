// What the agent knows of one overlay network. Reached through `read_networks` and `write_networks`.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/state.hpp"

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
};

}  // namespace zolvcore::networks_handler
