// One run of the reverse-tunnel client: one server, one transport, and a control channel for each service.
#pragma once

#include "base/async/channel.hpp"
#include "zolvcore/prelude.hpp"
#include "zolvcore/tunnel/config.hpp"

namespace zolvcore::tunnel {

/// Follows `changes` until `shutdown` gets a message or closes, then stops every control channel without waiting for
/// it. Fails only when the transport cannot be made; nothing has been connected then.
Task<Result<>> run_tunnel_client(TunnelClientConfig config, Receiver<std::monostate> shutdown,
                                 Receiver<TunnelConfigChange> changes);

}  // namespace zolvcore::tunnel
