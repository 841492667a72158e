// Which tenants want to hear of which changes to the machine. For the agent strand only.
//
// The first subscriber of an event starts its monitors and the last one to leave stops them. On Linux only
// "network_change" has a monitor that does anything, and it reports on the event bus rather than through callbacks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::system::subscriptions {

inline const std::string network_change = "network_change";

/// Takes the event's key and its data.
using SystemEventCallback = std::function<Task<>(std::string, Json)>;

struct SystemEventSubscriber {
    std::string tenant_name;
    SystemEventCallback callback;
};

Task<> ignore_system_event(std::string key, Json data);

class SystemEventTable {
public:
    explicit SystemEventTable(const std::vector<std::string>& keys);

    /// False for a key that the table does not hold. A tenant that is already subscribed keeps its callback.
    bool subscribe_system_event(const std::string& key, SystemEventSubscriber subscriber);
    /// False, with nothing changed, when the tenant is not a subscriber of that key.
    bool unsubscribe_system_event(const std::string& key, const std::string& tenant_name);

    /// The names of the subscribed tenants.
    std::vector<std::string> subscribers(const std::string& key) const;

private:
    using Subscribers = std::map<std::string, SystemEventCallback>;

    Subscribers* find_subscribers(const std::string& key);

    std::map<std::string, Subscribers> subscribers_;
};

/// The events to which a manager may subscribe its tenant.
SystemEventTable& subscribable_events();
/// `network_change`, for the tenants with smart-switch checks.
SystemEventTable& smart_switch_events();

}  // namespace zolvcore::system::subscriptions
