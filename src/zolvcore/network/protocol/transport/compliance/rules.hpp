// Turns a manager's compliance rules into the posture values that they ask for.
//
// The rules name categories and, in each, parameters. The results have the same shape, with null for every name that
// the agent does not know. Probes run one after another and never fail.
#pragma once

#include <optional>

#include "base/json.hpp"
#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::transport::compliance {

/// Each rule is a list of parameters. Nothing when the rules are malformed.
Task<std::optional<Json>> evaluate_compliance_rules_v7(const Json& rules);

/// Each rule holds `parameters_to_retrieve` and `additional_data`. The latter brings the tenant's smart-switch checks,
/// and rules without them withdraw them.
Task<std::optional<Json>> evaluate_compliance_rules(const Json& rules, TenantHandle tenant);

}  // namespace zolvcore::network::protocol::transport::compliance
