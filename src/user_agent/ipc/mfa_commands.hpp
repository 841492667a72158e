// The user's side of multi-factor authentication. Only a tenant's owner is heard. A reply says that the answer has been
// passed on; what the manager makes of it comes as an event.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc {

Task<Json> configure_mfa(const IpcRequest& request);
Task<Json> authenticate_with_mfa(const IpcRequest& request);

}  // namespace user_agent::ipc
