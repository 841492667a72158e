#include "user_agent/ipc/events.hpp"

#include "zolvcore/ipc/broadcast.hpp"

namespace user_agent::ipc {

SubscriptionTable subscription_table() {
    // Clients may subscribe to these two, although they carry nothing.
    SubscriptionTable table{{"connector_status_subscription", {}}, {"darknet_subscription", {}}};
    for (const EventKind& kind : {tenants_event, services_event, hidden_services_event, window_event,
                                  network_status_event, connector_status_event, settings_event, mfa_configuration_event,
                                  mfa_authentication_event, notification_event}) {
        table[std::string{kind.subscription}].emplace(kind.name);
    }
    return table;
}

void publish_event(EventKind kind, const Json& data, OsUser target_user) {
    IpcEvent event = build_ipc_event(kind.subscription, kind.name, data);
    event.target_user = std::move(target_user);
    publish_ipc_event(std::move(event));
}

}  // namespace user_agent::ipc
