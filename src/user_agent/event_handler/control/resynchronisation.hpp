// Tells a daemon again all that the agent has ever told it. A daemon forgets everything when it restarts, and the agent
// cannot tell a restart from a lost connection, so this follows every login.
#pragma once

#include <string>

#include "user_agent/prelude.hpp"

namespace user_agent::event_handler::control {

/// From now on every login leads to a resynchronisation, one at a time; so do the logins that have already happened.
/// None runs before `release_resynchronisation`.
Task<> start_resynchronisation();

/// The tenants are loaded and launched: the resynchronisations may run. One before would find no tenant, and take the
/// services and keys that an earlier process left in the daemon for tenants that are gone.
void release_resynchronisation();

/// A login, after which the daemon may have forgotten everything; or a restatement, on a connection logged in for a
/// while, to try again what the daemon has left unanswered: that republishes no service that its tenant serves now,
/// since each publication makes a new address.
enum class Resynchronisation { login, restatement };

/// Queues the commands and asks the managers for their lists, and waits for no answer. Hold no access.
Task<> resync_after_control_connection(std::string network, Resynchronisation kind = Resynchronisation::login);

}  // namespace user_agent::event_handler::control
