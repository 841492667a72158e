// Runs the smart-switch checks again when the machine's network has changed.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/system/smart_switch/smart_switch.hpp"

namespace user_agent::event_handler::security {

Task<> security_event_task(system::smart_switch::NetworkChangeEvent event);

}  // namespace user_agent::event_handler::security
