#include "zolvcore/system/subscriptions/subscriptions.hpp"

#include <nlohmann/json.hpp>

#include "base/async/race.hpp"
#include "zolvcore/system/smart_switch/smart_switch.hpp"

namespace zolvcore::system::subscriptions {
namespace {

constexpr logging::Target log{"zolvcore::system::subscriptions::subscriptions"};

struct Monitor {
    std::string_view event_key;
    std::string_view name;
    Task<> (*watch)();  ///< Null where Linux has nothing to watch.
};

constexpr Monitor monitors[] = {
    {"network_change", "network_change", smart_switch::start_network_watcher},
    {"screen_lock_settings", "lock_on_screen_off", nullptr},
    {"screen_lock_settings", "screen_timeout_event", nullptr},
};

/// The running monitors, by name.
std::map<std::string_view, ScopedTask>& system_monitors() {
    static std::map<std::string_view, ScopedTask> running;
    return running;
}

void start_monitors(std::string_view key) {
    for (const Monitor& monitor : monitors) {
        if (monitor.event_key == key && monitor.watch) system_monitors()[monitor.name] = ScopedTask{monitor.watch()};
    }
}

void unsubscribe_all_monitors(std::string_view key) {
    for (const Monitor& monitor : monitors) {
        if (monitor.event_key != key) continue;
        system_monitors().erase(monitor.name);
        log.info("Unsubscribed all monitors for event key: {}", monitor.name);
    }
}

}  // namespace

Task<> ignore_system_event(std::string, Json) {
    co_return;
}

SystemEventTable::SystemEventTable(const std::vector<std::string>& keys) {
    for (const auto& key : keys) subscribers_.try_emplace(key);
}

bool SystemEventTable::subscribe_system_event(const std::string& key, SystemEventSubscriber subscriber) {
    Subscribers* subscribers = find_subscribers(key);
    if (!subscribers) return false;

    if (subscribers->empty()) {
        log.debug("Did not found subscribers to event {}. Will subscribe to associated system events.", key);
        start_monitors(key);
    } else {
        log.debug("Found subscribers to event {}. No need to subscribe to associated system events.", key);
    }
    subscribers->try_emplace(std::move(subscriber.tenant_name), std::move(subscriber.callback));
    return true;
}

bool SystemEventTable::unsubscribe_system_event(const std::string& key, const std::string& tenant_name) {
    Subscribers* subscribers = find_subscribers(key);
    if (!subscribers) return false;
    if (subscribers->empty()) log.debug("No subscribers found to event {}.", key);
    if (subscribers->erase(tenant_name) == 0) return false;

    if (subscribers->empty()) {
        log.debug("Current tenant is the last subscriber to event {}. Will unsubscribe from associated system events.",
                  key);
        unsubscribe_all_monitors(key);
    } else {
        log.debug("It remains subscribers to event {}. Won't unsubscribe from associated system events for now.", key);
    }
    return true;
}

std::vector<std::string> SystemEventTable::subscribers(const std::string& key) const {
    std::vector<std::string> names;
    if (const auto entry = subscribers_.find(key); entry != subscribers_.end()) {
        for (const auto& [name, callback] : entry->second) names.push_back(name);
    }
    return names;
}

SystemEventTable::Subscribers* SystemEventTable::find_subscribers(const std::string& key) {
    const auto entry = subscribers_.find(key);
    if (entry != subscribers_.end()) return &entry->second;
    log.error("Unable to count current subscribers to event {}", key);
    return nullptr;
}

SystemEventTable& subscribable_events() {
    static SystemEventTable table{
        {"detected_threat", "antivirus_settings", "firewall_settings", "screen_lock_settings"}};
    return table;
}

SystemEventTable& smart_switch_events() {
    static SystemEventTable table{{network_change}};
    return table;
}

}  // namespace zolvcore::system::subscriptions
