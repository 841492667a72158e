// The commands that act on one network's daemon. Open to every logged-in user.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

/// Restarts the daemon, and replies once it has built a circuit or the client's time has run out.
Task<Json> restart_network(const IpcRequest& request);

/// Only closes the two control connections. The daemon, its service, its folder and the tenants are left alone.
Task<Json> remove_network(const IpcRequest& request);

/// How long `restart_network` waits for a circuit: "timeout_ms" within limits, or a default when it is unusable.
Duration read_restart_timeout(const Json& data);

}  // namespace user_agent::ipc
