// Multi-factor authentication: a dialogue between the manager and the user, who hears of each step through an Mfa
// event and answers through `submit_mfa_configuration` and `submit_mfa_code`. Codes and URIs are never logged.
#pragma once

#include "zolvcore/config/config.hpp"
#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport::cell {

/// False for a tenant that is not a user's.
Task<bool> set_mfa_state(TenantHandle tenant, config::MfaState state);

/// Follows a verdict that requires MFA of a user who has not configured it. The parameters are a grace period and a
/// provisioning URI, each ended by a NUL and each "NULL" when there is none.
Task<Outcome> handle_mfa_parameters(const TransportContext& transport, bool may_configure, ByteView parameters);

}  // namespace zolvcore::network::protocol::transport::cell
