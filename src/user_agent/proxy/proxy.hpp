// The one proxy through which every daemon of the machine reaches its network.
#pragma once

#include <string>

#include "user_agent/prelude.hpp"

namespace user_agent::proxy {

/// Saves the switch, then rewrites the rc files and restarts the daemons that it affects. Call it with no access held.
/// Fails, and logs that, when the setting cannot be saved; the networks are then left alone.
Task<Result<>> update_proxy_status(bool enabled);

/// Tells a running daemon of the proxy, if it is on. Call it with no access held.
Task<> apply_proxy_setting(std::string network);

}  // namespace user_agent::proxy
