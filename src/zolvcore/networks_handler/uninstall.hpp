// Takes every network off the machine, for when the agent itself is removed.
#pragma once

#include "zolvcore/prelude.hpp"

namespace zolvcore::networks_handler {

/// Stops and uninstalls the service of each network folder, and removes the folder. A linked folder loses only its
/// link. Failures are logged, and none of them stops the rest.
Task<> remove_all_network_services();

}  // namespace zolvcore::networks_handler
