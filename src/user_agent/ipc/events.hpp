// The events that the agent pushes to its clients, and the subscription that carries each. Anything on the agent strand
// may publish one: it never waits, and never learns who listened.
#pragma once

#include <string_view>

#include "user_agent/prelude.hpp"
#include "zolvcore/ipc/tables.hpp"

namespace user_agent::ipc {

using namespace zolvcore::ipc;

struct EventKind {
    std::string_view name;
    std::string_view subscription;
};

inline constexpr EventKind tenants_event{"tenants_event", "services_subscription"};
inline constexpr EventKind services_event{"services_event", "services_subscription"};
inline constexpr EventKind hidden_services_event{"hidden_services_event", "services_subscription"};
inline constexpr EventKind window_event{"window_event", "system_subscription"};
inline constexpr EventKind network_status_event{"network_status_event", "network_subscription"};
inline constexpr EventKind connector_status_event{"connector_status_event", "network_subscription"};
inline constexpr EventKind settings_event{"settings_event", "settings_event"};
inline constexpr EventKind mfa_configuration_event{"mfa_configuration_event", "authentication_subscription"};
inline constexpr EventKind mfa_authentication_event{"mfa_authentication_event", "authentication_subscription"};
inline constexpr EventKind notification_event{"notification_event", "notification_subscription"};

SubscriptionTable subscription_table();

/// To the subscribed clients of `target_user`; without one, to those of every user.
void publish_event(EventKind kind, const Json& data, OsUser target_user = std::nullopt);

}  // namespace user_agent::ipc
