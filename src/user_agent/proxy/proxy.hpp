// The one proxy through which every daemon of the machine reaches its network.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::proxy {

/// Saves the switch, then rewrites the rc files and restarts the daemons that it affects. Call it with no access held.
/// Fails, and logs that, when the setting cannot be saved; the networks are then left alone.
Task<Result<>> update_proxy_status(bool enabled);

}  // namespace user_agent::proxy
