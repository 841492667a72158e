// Waiting for a new network's daemon to say which port it serves SOCKS5 on.
#pragma once

#include <optional>
#include <string>

#include "user_agent/prelude.hpp"

namespace user_agent::gateway {

/// The port, as soon as it is known; nothing, with an error in the log, when it does not come. Call it with no access
/// held.
Task<std::optional<std::uint16_t>> wait_for_gateway_port(std::string network, Duration time_limit = 45s);

}  // namespace user_agent::gateway
