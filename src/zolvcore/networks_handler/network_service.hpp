// The system service that runs a network's daemon. Each operation logs its outcome; none retries.
#pragma once

#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::networks_handler {

std::string network_service_name(std::string_view identifier);

Task<bool> install_network_service(std::string identifier);
Task<bool> start_network_service(std::string identifier);
Task<bool> stop_network_service(std::string identifier);

/// How long a stopped daemon is given to let go of its ports and files.
inline constexpr Duration restart_pause = 3s;

/// Gives up when the daemon cannot be stopped.
Task<bool> restart_network_service(std::string identifier);

}  // namespace zolvcore::networks_handler
