// Starts the path of the users' bytes: the TUN interface, and the thread that relays its packets.
#pragma once

#include "zolvcore/prelude.hpp"

namespace zolvcore::routing {

/// Returns once the interface is up and the packet thread runs, and keeps trying until then. Called once.
Task<> start_routing();

}  // namespace zolvcore::routing
