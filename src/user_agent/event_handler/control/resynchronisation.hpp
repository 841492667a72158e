// Tells a daemon again all that the agent has ever told it. A daemon forgets everything when it restarts, and the agent
// cannot tell a restart from a lost connection, so this follows every login.
#pragma once

#include <string>

#include "user_agent/prelude.hpp"

namespace user_agent::event_handler::control {

/// From now on every login leads to a resynchronisation, one at a time; so do the logins that have already happened.
Task<> start_resynchronisation();

/// Queues the commands and asks the managers for their lists, and waits for no answer. Hold no access.
Task<> resync_after_control_connection(std::string network);

}  // namespace user_agent::event_handler::control
