// Who may use the endpoint, once the token is proven: any number of command-line clients, and one graphical client for
// each user.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

/// A graphical client's tenants are connected in the background.
/// A second graphical client is refused, and the first is asked to show its window.
Task<Json> connection(const IpcRequest& request);

/// Only acknowledges: a session ends with its socket.
Task<Json> disconnection(const IpcRequest& request);

}  // namespace user_agent::ipc
