// A manager's subscriptions to changes of the machine. They last until its next list, or until the connection closes.
#pragma once

#include <set>
#include <string>

#include "zolvcore/config/config.hpp"

namespace zolvcore::network::protocol::transport::cell {

/// Drops the tenant's subscriptions that are not among `kept`.
void apply_event_subscriptions(TenantConfig& tenant, const std::set<std::string>& kept);

Task<> send_event_notification(TenantHandle tenant, std::string key, Json data);

}  // namespace zolvcore::network::protocol::transport::cell
