// The user tenants that follow their owner's graphical client: connected when it opens, disconnected when it closes.
//
// One user's openings and closings are acted on in turn, and each looks at the client again before every tenant. So
// however quickly a client restarts, its tenants end as the last of these asks. A client without a user has the tenants
// without an owner.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/ipc/os_user.hpp"

namespace user_agent::ipc {

/// To be spawned when the user's client has been admitted. A tenant with smart-switch checks is left to those.
Task<> connect_agent_launch_tenants(OsUser user);

/// Once, at start-up.
void start_gui_session_closed_subscriber();

}  // namespace user_agent::ipc
