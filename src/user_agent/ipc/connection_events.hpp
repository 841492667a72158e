// Tells clients when a tenant's connection to its manager starts and ends. That the tenant is "connected" is announced
// elsewhere, once the manager has let it in.
#pragma once

namespace user_agent::ipc {

/// Once, at start-up.
void start_connection_status_subscriber();

}  // namespace user_agent::ipc
