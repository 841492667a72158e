// The agent's side of the endpoint: the table of its commands, and the subscribers that turn what happens in the agent
// into events for clients.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::ipc {

/// Serves for ever. Ends only when the endpoint cannot be opened, having logged why.
Task<> ipc_server_task();

}  // namespace user_agent::ipc
