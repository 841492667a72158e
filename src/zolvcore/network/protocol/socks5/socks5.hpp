// The opening stage of a connection through a daemon: a SOCKS5 CONNECT by name, without authentication. On success the
// same connection is handed to the protocol that follows.
#pragma once

#include "zolvcore/network/connection/connection.hpp"

namespace zolvcore::network::protocol::socks5 {

struct Socks5Data {
    std::string host;
    std::uint16_t port = 0;
    /// Installed once the daemon has connected.
    connection::StateHandlerSet next_state;
    connection::ProtocolData next_data;

    /// What the daemon has answered so far.
    Bytes buffer;
};

struct Socks5ConnectionFailedEvent {
    ConnectionHandle connection;
};

/// The callbacks with which a connection that has `Socks5Data` starts.
connection::StateHandlerSet initial_state();

}  // namespace zolvcore::network::protocol::socks5
