// Smart switch: checks, sent by the manager, by which the agent recognises that the machine is already inside the
// organisation's network and needs no overlay connection. For the agent strand only.
#pragma once

#include <functional>

#include "zolvcore/config/config.hpp"

namespace zolvcore::network::protocol::transport::compliance {

/// One check as a manager writes it. What this yields is also valid in a tenant's file.
Result<config::SmartSwitchTenantData> parse_smart_switch_check(const Json& element);

/// These two change the tenant's record and, if it has changed, publish `SmartSwitchTenantDataChanged`. The manager's
/// list replaces the tenant's: one of which no check can be taken leaves it none.
Task<> update_smart_switch_data(const Json& checks, TenantHandle tenant);
Task<> withdraw_smart_switch_data(TenantHandle tenant);

/// The network is watched while at least one tenant is subscribed. Both do nothing when repeated.
void subscribe_smart_switch(TenantConfig& tenant);
void unsubscribe_smart_switch(TenantConfig& tenant);

/// Disconnects the tenant when a check has succeeded, and connects it otherwise.
using SmartSwitchOutcomeHandler = std::function<Task<>(TenantHandle tenant, bool reachable)>;
/// Called once, at start-up.
void set_smart_switch_outcome_handler(SmartSwitchOutcomeHandler handler);

/// Runs the tenant's checks in order and awaits the handler after each, so that the last one decides. Does nothing
/// while a run for any tenant has yet to reach its first outcome.
Task<> run_smart_switch_checks(TenantHandle tenant);

}  // namespace zolvcore::network::protocol::transport::compliance
