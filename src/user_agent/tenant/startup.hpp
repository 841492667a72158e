// The pass at start-up that turns the tenant files into live tenants.
#pragma once

#include "user_agent/prelude.hpp"

namespace user_agent::tenant {

/// Every failure is logged, and stops neither the pass nor another tenant.
Task<> init_config_and_launch();

}  // namespace user_agent::tenant
