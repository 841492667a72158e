// Where the agent's reactions to managers, daemons and the machine are subscribed.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::event_handler {

/// Once, before any tenant is launched: no event is replayed.
Task<> start_event_handlers();

}  // namespace user_agent::event_handler
