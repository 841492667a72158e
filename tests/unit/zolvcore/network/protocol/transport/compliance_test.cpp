/*
 * Drives the compliance code from the manager's side: JSON goes in, and the tests compare reply
 * text, published changes, log lines and recorded outcomes. Most rule documents pass through
 * evaluate, which turns the reply into one string, and send_checks wraps a list of checks into
 * such a document. Subscriber lists, the published changes and the outcome handler are shared by
 * the whole process rather than held by a tenant, so tests name their tenants and subscribe before
 * they cause a change. The last test goes through a Link instead, because subscriptions arrive as
 * cells on a connection.
 */
#include "base/net/tcp.hpp"
#include "link.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/network/protocol/transport/cell/system_events.hpp"
#include "zolvcore/network/protocol/transport/compliance/rules.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/system/subscriptions/subscriptions.hpp"

namespace zolvcore::network::protocol::transport::compliance {
namespace {

using namespace system::subscriptions;
using config::SmartSwitchCheckType;
using config::SmartSwitchTenantData;
using testing::ElementsAre;
using testing::IsEmpty;

// The presence of a tenant picks the rule format: without one the rules are plain lists of names,
// with one they are objects with two fields. An empty optional becomes "malformed", so one string
// comparison covers both outcomes. The text is taken by value because the coroutine frame must own
// it.
Task<std::string> evaluate(std::string rules, TenantHandle tenant = nullptr) {
    const Json document = Json::parse(rules);
    std::optional<Json> results;
    if (tenant) {
        results = co_await evaluate_compliance_rules(document, tenant);
    } else {
        results = co_await evaluate_compliance_rules_v7(document);
    }
    co_return results ? to_json_text(*results) : "malformed";
}

// The list of parameters is empty, so an accepted document is answered with {"SmartSwitch":{}}
// whatever becomes of the checks. This is no coroutine itself: the joined text moves into the
// frame of evaluate.
Task<std::string> send_checks(std::string checks, TenantHandle tenant) {
    return evaluate(R"({"SmartSwitch":{"parameters_to_retrieve":[],"additional_data":)" + checks + "}}", tenant);
}

ASYNC_TEST(Compliance, UnknownNamesAreNullAndAMalformedKnownRuleSpoilsAll) {
    // The 3 in the list is dropped since it is no string, "x" is unknown and becomes null, and
    // "firewall" in lower case is an unknown rule whose value 5 is not looked at.
    EXPECT_EQ(
        co_await evaluate(
            R"({"firewall":5,"ScreenLock":["x",3,"lock_on_screen_off","screen_off_timeout"],"Firewall":[]})"),
        R"({"Firewall":{},"ScreenLock":{"lock_on_screen_off":false,"screen_off_timeout":null,"x":null},"firewall":null})");
    EXPECT_EQ(co_await evaluate(R"({"Firewall":{}})"), "malformed");

    const auto tenant = user_tenant();
    // In this format a known rule needs both fields, and leaving out either one spoils the whole
    // document, while the unknown "X" may hold anything and is answered with null.
    EXPECT_EQ(
        co_await evaluate(R"({"Firewall":{"parameters_to_retrieve":["firewall_enabled"],"additional_data":[1]},"X":0})",
                          tenant),
        R"({"Firewall":{"firewall_enabled":true},"X":null})");
    EXPECT_EQ(co_await evaluate(R"({"Firewall":{"parameters_to_retrieve":[]}})", tenant), "malformed");
    EXPECT_EQ(co_await evaluate(R"({"Firewall":{"additional_data":[]}})", tenant), "malformed");
}

TEST(SmartSwitch, OnlyChecksThatATenantFileCanHoldAreTaken) {
    const auto parse = [](std::string_view text) { return parse_smart_switch_check(Json::parse(text)); };
    // A timeout of 255 is accepted but stored as 119, while the 300 further down is refused
    // altogether.
    EXPECT_EQ(parse(R"(["domain_name","intra",null,null,255])").value(),
              (SmartSwitchTenantData{SmartSwitchCheckType::domain_name, "intra", {}, {}, 119}));
    // The object form may leave out the domain name and carry an unknown key. A timeout of 0 is
    // kept as it is, and the check type may also be written as an object with a null value.
    EXPECT_EQ(parse(R"({"check_type":{"tcp_service":null},"ipv4":"::1","port":22,"timeout":0,"x":1})").value(),
              (SmartSwitchTenantData{SmartSwitchCheckType::tcp_service, {}, "::1", 22, 0}));
    EXPECT_EQ(parse(R"(["udp",null,null,null,5])").error().text,
              "unknown variant `udp`, expected `tcp_service` or `domain_name`");
    // Each text breaks one rule: not a list or object, a field short, no domain name for a domain
    // check, an address that is a number, a timeout out of range or fractional, a missing port,
    // port 65536, a host name in place of an address, and a check type without a name.
    for (const auto* text : {
             R"("domain_name")",
             R"(["domain_name","intra",null,null])",
             R"(["domain_name",null,null,null,5])",
             R"(["domain_name","intra",5,null,5])",
             R"(["domain_name","intra",null,null,300])",
             R"(["domain_name","intra",null,null,2.5])",
             R"(["tcp_service",null,"10.0.0.1",null,5])",
             R"(["tcp_service",null,"10.0.0.1",65536,5])",
             R"(["tcp_service",null,"intra",80,5])",
             R"([{},null,null,null,5])",
         }) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

ASYNC_TEST(SmartSwitch, ChecksAreAnnouncedWhenTheyChangeAndWhenTheyAreWithdrawn) {
    auto changes = pub_sub::subscribe<SmartSwitchTenantDataChanged>();
    const auto tenant = user_tenant();
    // The first list stores one check, as the 7 is refused. The second comes to the same check,
    // and the empty list leaves the stored one alone, so the three documents publish a single
    // change.
    for (const auto* checks :
         {R"([7,["domain_name","intra",null,null,5]])", R"([["domain_name","intra",null,null,5]])", "[]"}) {
        EXPECT_EQ(co_await send_checks(checks, tenant), R"({"SmartSwitch":{}})");
    }
    EXPECT_TRUE(changes.try_receive().value().has_smart_switch_data);
    EXPECT_FALSE(changes.try_receive());

    // A list of refused checks only is a list all the same, and the old checks go.
    co_await send_checks("[7]", tenant);
    // Nothing is left to withdraw the second time, so no second change may follow.
    co_await send_checks("[7]", tenant);
    EXPECT_FALSE(changes.try_receive().value().has_smart_switch_data);
    EXPECT_FALSE(changes.try_receive());
    EXPECT_FALSE((co_await read_tenant_data(tenant))->user()->smart_switch);

    co_await send_checks(R"([["domain_name","intra",null,null,5]])", tenant);
    EXPECT_TRUE(changes.try_receive().value().has_smart_switch_data);
    // A document without a SmartSwitch rule withdraws the checks too, unlike an empty list of
    // checks, and repeating it is again silent.
    co_await evaluate("{}", tenant);
    co_await evaluate("{}", tenant);
    EXPECT_FALSE(changes.try_receive().value().has_smart_switch_data);
    EXPECT_FALSE(changes.try_receive());
    EXPECT_FALSE((co_await read_tenant_data(tenant))->user()->smart_switch);
}

ASYNC_TEST(SmartSwitch, WithdrawingAnUnsubscribedTenantsChecksLeavesTheWatcherOfAnother) {
    const support::LogCapture log;
    const auto alice = user_tenant("alice");
    const auto bob = user_tenant("bob");
    for (const auto& tenant : {alice, bob}) co_await send_checks(R"([["domain_name","intra",null,null,5]])", tenant);
    // Both tenants have checks but alice alone is subscribed, so bob's withdrawal has no
    // subscription to end. The monitors may stop once alice, the last subscriber, has gone.
    subscribe_smart_switch(*co_await write_tenant_data(alice));

    co_await evaluate("{}", bob);
    EXPECT_THAT(smart_switch_events().subscribers(network_change), ElementsAre("alice"));
    EXPECT_FALSE(log.contains("Unsubscribed all monitors"));
    co_await evaluate("{}", alice);
    EXPECT_TRUE(log.contains("Unsubscribed all monitors for event key: network_change"));
}

// Filled in order of arrival by record_outcome, which is a plain function without captures and
// therefore needs a variable outside the test.
std::vector<bool> outcomes;

Task<> record_outcome(TenantHandle, bool reachable) {
    outcomes.push_back(reachable);
    co_return;
}

ASYNC_TEST(SmartSwitch, OneRunAtATimeReportsEachCompleteCheckInOrder) {
    using enum SmartSwitchCheckType;
    set_smart_switch_outcome_handler(record_outcome);
    // Port 0 lets the system choose. The second listener is bound but does not listen: it keeps
    // its port from being given to others, while connections to it are refused.
    auto open = TcpListener::bind("127.0.0.1", 0).value();
    CO_ASSERT(open.listen());
    const auto closed = TcpListener::bind("127.0.0.1", 0).value();
    const auto tenant = user_tenant();

    (co_await write_tenant_data(tenant))->user()->smart_switch = {{tcp_service, {}, "127.0.0.1", {}, 30}};
    // A TCP check without a port is incomplete, so it reports nothing, not even a failure.
    co_await run_smart_switch_checks(tenant);
    EXPECT_THAT(outcomes, IsEmpty());

    (co_await write_tenant_data(tenant))->user()->smart_switch = {
        {tcp_service, {}, "127.0.0.1", open.port(), 30},
        {tcp_service, {}, "127.0.0.1", closed.port(), 30},
        {domain_name, "localhost", {}, {}, 30},
        {domain_name, "no..name", {}, {}, 30},
    };
    std::vector<Task<>> runs;
    // Both runs are for the same tenant. Four outcomes instead of eight show that the second run
    // does not repeat the checks of the first.
    for (int i = 0; i < 2; ++i) runs.push_back(run_smart_switch_checks(tenant));
    co_await join_all(std::move(runs));
    EXPECT_THAT(outcomes, ElementsAre(true, false, true, false));
}

ASYNC_TEST(SystemEvents, SubscriptionsFollowTheManagersListAndEndWithTheConnection) {
    Link link;
    co_await link.enter(TransportState::user_synchronisation);
    const auto subscribe = [&](std::string keys) {
        return link.receive(CellCommand::event_subscription, R"({"subscriptions":)" + keys + "}", 4);
    };
    // The 5 is skipped and the repeated key is answered once. The reply uses the channel of the
    // request, hence "/4".
    EXPECT_EQ(co_await subscribe(R"(["firewall_settings",5,"detected_threat","detected_threat"])"),
              R"(EventSubscription/4[{"detected_threat":true,"firewall_settings":true}])");

    // The failure comes before the kept key is reached, which must not make the tenant forget it.
    EXPECT_EQ(co_await subscribe(R"(["no_event","detected_threat"])"), "reconnect");
    // The refused list still takes effect in part: the key it no longer names is dropped, while
    // the one it repeats stays. Subscribers are listed by tenant name, here the default one of
    // user_tenant.
    EXPECT_THAT(subscribable_events().subscribers("firewall_settings"), IsEmpty());
    EXPECT_THAT(subscribable_events().subscribers("detected_threat"), ElementsAre("alice"));

    (co_await write_tenant_data(link.tenant))->connection = link.connection;
    // The call gets just the tenant, so the link's connection had to be stored in it first for the
    // cell to reach this mailbox.
    co_await cell::send_event_notification(link.tenant, "detected_threat", Json::object());
    EXPECT_EQ(co_await link.reaction(), R"(EventNotification[{"data":{},"event_name":"detected_threat"}])");

    // Calls the state's teardown directly, in place of a connection that really ends.
    co_await register_state_handlers(TransportState::user_synchronisation).teardown(link.connection);
    EXPECT_THAT(subscribable_events().subscribers("detected_threat"), IsEmpty());
}

}  // namespace

}  // namespace zolvcore::network::protocol::transport::compliance
