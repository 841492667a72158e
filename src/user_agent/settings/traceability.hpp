// Tells the daemons where their traceability logs go.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::settings {

/// Queues the stored configuration for every network that has a control connection, and waits for no reply. Unusable
/// settings are logged, and nothing is sent.
Task<> configure_traceability_logger_on_networks();

}  // namespace user_agent::settings
