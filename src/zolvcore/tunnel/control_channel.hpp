// A service's standing connection to the tunnel server, on which the server asks for data channels. It logs in again
// after every failure, for ever and in silence.
#pragma once

#include "base/async/channel.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"

namespace zolvcore::tunnel {

/// Dropping it stops the control channel at once, whatever that is waiting for.
using TunnelControlHandle = Sender<std::monostate>;

/// Starts the control channel on a strand of its own. A `heartbeat_timeout` of zero means none.
[[nodiscard]] TunnelControlHandle start_service_control(TunnelServiceConfig service, std::string server_address,
                                                        TransportPtr transport, Duration heartbeat_timeout);

}  // namespace zolvcore::tunnel
