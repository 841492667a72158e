// Joins a data channel to a new connection to the local service.
#pragma once

#include <string>

#include "base/net/stream.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

/// Relays both ways and passes each half-close on, until both directions have ended or one fails. There is no idle
/// limit. Fails only when the local service cannot be reached.
Task<Result<>> forward_tcp_data_channel(StreamPtr channel, std::string local_address);

}  // namespace zolvcore::tunnel
