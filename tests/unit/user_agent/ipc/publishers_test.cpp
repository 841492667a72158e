#include "user_agent/ipc/publishers.hpp"

#include "support/support.hpp"
#include "zolvcore/ipc/broadcast.hpp"

namespace user_agent::ipc {
namespace {

using config::TenantType;
using network::protocol::transport::MfaEventKind;
using tenant::TenantStatus;

/// The data of the events that have not been looked at yet.
Json unread(Broadcast::Reader& client) {
    Json events = Json::array();
    while (const auto event = client.take_unread()) events.push_back(Json::parse(event->payload)["data"]);
    return events;
}

ASYNC_TEST(Publishers, AServiceTenantIsDescribedInTextsAndItsPortStandsInForAVirtualPort) {
    Broadcast::Reader client{ipc_broadcast()};
    client.follow(std::nullopt, {std::string{tenants_event.subscription}});
    TenantConfig intranet{
        .name = "intranet",
        .tenant_type = TenantType::service,
        .document = {{"ip_address", "10.0.0.5"}, {"port", 8080}, {"uuid", "u-1"}},
        .data = config::ServiceTenantData{.onion_address = "abc.onion",
                                          .is_portal_service = true,
                                          .portal_configuration = {{.service_type = config::PortalServiceType::ssh}}},
    };

    publish_tenants_event(intranet, "manager.onion", TenantStatus::in_progress);
    EXPECT_EQ(unread(client), Json::parse(R"([{"tenants": [{
        "tenant_name": "intranet", "status": "in progress", "onion_address": "abc.onion", "ip_address": "10.0.0.5",
        "port": "8080", "virtual_port": "8080", "uuid": "u-1", "portal": "true", "has_portal_credentials": "false",
        "portal_service_type": "ssh"}]}])"));

    intranet.document.erase("uuid");
    publish_tenants_event(intranet, "manager.onion", TenantStatus::in_progress);
    EXPECT_EQ(unread(client), Json::array());
    co_return;
}

ASYNC_TEST(Publishers, AProvisioningUriReachesOnlyTheTenantsUserAndNeverTheLog) {
    const support::LogCapture log;
    Broadcast::Reader client{ipc_broadcast()}, other{ipc_broadcast()};
    client.follow("bob", {std::string{mfa_configuration_event.subscription}});
    other.follow("alice", {std::string{mfa_configuration_event.subscription}});

    co_await publish_mfa_event("alice", "bob", {.kind = MfaEventKind::display_uri, .provisioning_uri = "otpauth://s"});

    const auto event = client.take_unread();
    CO_ASSERT(event && !client.take_unread());
    EXPECT_EQ(other.take_unread(), nullptr);
    EXPECT_EQ(event->target_user, "bob");
    EXPECT_EQ(Json::parse(event->payload), Json::parse(R"({"command": "mfa_configuration_event", "data": {
        "tenant_name": "alice", "state": "mfa_conf_display_uri", "grace_period": "0",
        "provisioning_uri": "otpauth://s"}})"));
    EXPECT_TRUE(log.contains("mfa_conf_display_uri"));
    EXPECT_FALSE(log.contains("otpauth"));
}

ASYNC_TEST(Publishers, TheStepsOfATenantWithoutUserGoToEachAdministratorAlone) {
    // Sees the events for everyone too.
    Broadcast::Reader client{ipc_broadcast()};
    client.follow("root", {std::string{mfa_authentication_event.subscription}});

    co_await publish_mfa_event("alice", std::nullopt, {.kind = MfaEventKind::authentication_needed});

    std::vector<OsUser> targets;
    while (const auto event = client.take_unread()) targets.push_back(event->target_user);
    EXPECT_THAT(targets, testing::Contains(OsUser{"root"}));
    EXPECT_THAT(targets, testing::Not(testing::Contains(std::nullopt)));
}

}  // namespace
}  // namespace user_agent::ipc
