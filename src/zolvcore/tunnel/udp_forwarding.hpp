// Carries the datagrams of all remote peers of a service over one data channel. Each peer gets a local socket of its
// own, which is how a reply finds its way back. Full queues slow the channel down; they drop nothing.
#pragma once

#include <string>

#include "base/net/stream.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

inline constexpr Duration UDP_PEER_IDLE_TIMEOUT = 60s;

/// Ends, always with a failure, when the channel can no longer be read. Replies go on being sent, by tasks on the
/// caller's strand, until every peer has been idle for `idle_timeout`.
Task<Result<>> forward_udp_data_channel(StreamPtr channel, std::string local_address, bool prefer_ipv6,
                                        Duration idle_timeout = UDP_PEER_IDLE_TIMEOUT);

}  // namespace zolvcore::tunnel
