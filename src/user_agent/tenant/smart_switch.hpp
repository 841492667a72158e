// The tenant's side of the smart switch: its checks are kept in its file, and their outcome disconnects or connects it.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"

namespace user_agent::tenant {

/// Saves the checks as the record has them now. New ones are run, and run again whenever the network changes.
Task<> smart_switch_data_subscriber(network::protocol::transport::SmartSwitchTenantDataChanged event);

/// Runs the checks, unless the tenant's mode ties it to a graphical client that is not open.
Task<> run_smart_switch_checks_if_attended(TenantHandle handle);

/// A check that passes shows that the machine is inside the organisation's network, and needs no overlay.
Task<> smart_switch_outcome_task(TenantHandle tenant, bool check_passed);

}  // namespace user_agent::tenant
