// Tells clients, unasked, how the networks are doing. A daemon that is back within five seconds is not reported lost.
#pragma once

namespace user_agent::ipc {

/// Once, at start-up.
void start_network_event_subscribers();

}  // namespace user_agent::ipc
