// The command that chooses where the daemons write their traceability logs. Open to every logged-in user.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

/// The choice is stored, whole or not at all, once every daemon has accepted it. When one does not, the others keep it
/// until they are configured again.
Task<Json> save_traceability_logger_config(const IpcRequest& request);

}  // namespace user_agent::ipc
