// The commands that show, change and switch the machine's proxy. Open to every logged-in user.
//
// A proxy comes into force only after it has accepted a connection. A refused request changes no setting.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

Task<Json> get_proxy(const IpcRequest& request);
/// Switches the stored proxy on or off.
Task<Json> set_proxy(const IpcRequest& request);
/// Stores another address, port and kind.
Task<Json> save_proxy(const IpcRequest& request);

}  // namespace user_agent::ipc
