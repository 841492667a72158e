// One connection that the server has asked for, carrying one remote user's TCP connection or a service's datagrams.
// Nobody stops a data channel: it outlives its control channel, its service and its client.
#pragma once

#include "base/crypto.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"

namespace zolvcore::tunnel {

/// What the data channels of one login share.
struct DataChannelArgs {
    TunnelServiceConfig service;
    TunnelServerAddress server_address;
    TransportPtr transport;
    Sha256Digest session_key;
};

/// Touches no agent state, so it belongs on a strand of its own. A failure shows only as the connection's end.
Task<> data_channel_task(std::shared_ptr<const DataChannelArgs> args);

}  // namespace zolvcore::tunnel
