// The fixed addresses of the path from a local program to a daemon.
#pragma once

#include "zolvcore/service/directory.hpp"

namespace zolvcore::routing {

using service::Endpoint;

/// The TUN interface's own address: the source of every client, and where every gateway listens.
inline constexpr Ipv4 tun_address = Ipv4::of(44, 10, 0, 1);
/// The source of the relay's own connections to a gateway.
inline constexpr Ipv4 relay_address = Ipv4::of(44, 10, 0, 250);

}  // namespace zolvcore::routing
