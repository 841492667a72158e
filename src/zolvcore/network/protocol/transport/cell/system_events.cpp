#include "zolvcore/network/protocol/transport/cell/system_events.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/system/subscriptions/subscriptions.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

using system::subscriptions::subscribable_events;

constexpr logging::Target subscription_log{
    "zolvcore::network::protocol::transport::cell::event_subscription::event_subscription"};
constexpr logging::Target notification_log{
    "zolvcore::network::protocol::transport::cell::event_notification::event_notification"};

/// Makes the tenant's subscriptions exactly `keys`, as far as the first key that is no event.
Task<bool> subscribe_tenant(TenantHandle handle, std::vector<std::string> keys) {
    const auto tenant = co_await write_tenant_data(handle);
    apply_event_subscriptions(*tenant, {keys.begin(), keys.end()});
    for (const auto& key : keys) {
        if (!subscribable_events().subscribe_system_event(
                key, {tenant->name, std::bind_front(send_event_notification, handle)})) {
            subscription_log.error("Unable to subscribe to system events associated to the event {}", key);
            co_return false;
        }
        tenant->event_subscriptions.insert(key);
    }
    co_return true;
}

Task<Outcome> follow_rejection(const ReceivedCell& cell, std::vector<std::string> reasons) {
    notification_log.debug("Manager has sending a response code of '0' while handling the notification");
    if (std::ranges::count(reasons, "security_policy_violation") > 0) {
        co_await publish_transport_event(cell.connection, event::SecurityPolicyViolation{});
        co_return Outcome::give_up;
    }
    if (std::ranges::count(reasons, "bad_cell_format") > 0) {
        notification_log.error("The EventNotification cell was rejected by the manager due to an invalid format.");
        co_return Outcome::give_up;
    }
    co_return Outcome::carry_on;
}

}  // namespace

void apply_event_subscriptions(TenantConfig& tenant, const std::set<std::string>& kept) {
    std::erase_if(tenant.event_subscriptions, [&](const std::string& key) {
        if (kept.contains(key)) return false;
        if (!subscribable_events().unsubscribe_system_event(key, tenant.name)) {
            subscription_log.error("Unable to unsubscribe from system events associated to the event {}", key);
        }
        return true;
    });
}

Task<Outcome> handle_event_subscription_cell(const ReceivedCell& cell) {
    subscription_log.debug("Received Event_Subscription cell");
    const auto request = parse_json(text_of(cell.payload));
    if (!request) {
        subscription_log.error("We received a bad formated event subscription cell. Closing and reconnect");
        co_return Outcome::reconnect;
    }
    const auto keys = texts_in(find_member(*request, "subscriptions"));
    if (!keys) {
        subscription_log.error(
            "Bad formatted list of events received from Manager in event subscription or 'subscriptions' key not "
            "found");
        co_return Outcome::reconnect;
    }
    if (!cell.tenant) {
        subscription_log.error("Unable to retrieve tenant when handling event subscription cell");
        co_return Outcome::reconnect;
    }
    if (!co_await subscribe_tenant(cell.tenant, *keys)) co_return Outcome::reconnect;

    Json answer = Json::object();
    for (const auto& key : *keys) answer[key] = true;
    co_await reply(cell, to_bytes(to_json_text(answer)));
    co_return Outcome::carry_on;
}

Task<> send_event_notification(TenantHandle tenant, std::string key, Json data) {
    auto access = co_await read_tenant_data(tenant);
    const auto connection = access->connection;
    if (!connection) {
        notification_log.error("No connection associated to tenant {}. Did not sent {} event notification",
                               access->name, key);
        co_return;
    }
    notification_log.debug("Sending '{}' notification to manager of tenant {}", key, access->name);
    access.release();

    const Json notification{{"event_name", key}, {"data", std::move(data)}};
    co_await send_cell(connection, CellCommand::event_notification, to_bytes(to_json_text(notification)));
}

Task<Outcome> handle_event_notification_cell(const ReceivedCell& cell) {
    notification_log.debug("Received event notification response cell");
    const auto answer = parse_json(text_of(cell.payload));
    if (!answer) {
        notification_log.error(
            "Received a bad formatted event_notification cell payload. Expected Json format but it is not.");
        co_return Outcome::carry_on;
    }
    const Json* code = find_member(*answer, "response_code");
    if (!code || !code->is_number_unsigned()) {
        notification_log.error(
            "Expected a 'response_code' key with a int value type in the event_notification cell but was not found");
        co_return Outcome::carry_on;
    }
    if (*code != 0) {
        notification_log.debug("Manager successfully acknowledged our notification");
        co_return Outcome::carry_on;
    }
    co_return co_await follow_rejection(cell,
                                        texts_in(find_member(*answer, "reasons")).value_or(std::vector<std::string>{}));
}

}  // namespace zolvcore::network::protocol::transport::cell
