// Which service tenants a login publishes, and whose services' public keys it withdraws.
#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

/// A service tenant that its manager has authenticated, whose record describes a service at 10.0.0.1:8080 and names
/// the address that this run took in.
OnionTenantView authenticated() {
    return {.connected = true,
            .live = true,
            .recorded = "a.onion",
            .wanted = HiddenServiceConfig{.name = "t", .ip_address = "10.0.0.1", .port = 8080, .virtual_port = 80},
            .authenticated = true,
            .taken_in = "a.onion"};
}

TEST(OnionLogin, PublishesOnlyAnAuthenticatedServiceThatForwardsToAnAddressAtAFinalPort) {
    struct Case {
        const char* what;
        std::function<void(OnionTenantView&)> change;
        bool published;
    };
    const Case cases[] = {
        {"as it is", [](OnionTenantView&) {}, true},
        {"with no address on record", [](OnionTenantView& view) { view.recorded = view.taken_in = ""; }, true},
        {"an IPv6 target", [](OnionTenantView& view) { view.wanted->ip_address = "fd00::1"; }, true},
        {"leading zeros", [](OnionTenantView& view) { view.wanted->ip_address = "010.000.000.001"; }, true},
        {"not authenticated", [](OnionTenantView& view) { view.authenticated = false; }, false},
        {"a portal", [](OnionTenantView& view) { view.portal = true; }, false},
        {"no final port", [](OnionTenantView& view) { view.wanted->port = 0; }, false},
        {"a host name", [](OnionTenantView& view) { view.wanted->ip_address = "intranet.corp"; }, false},
        {"no target", [](OnionTenantView& view) { view.wanted->ip_address = ""; }, false},
        {"a signed octet", [](OnionTenantView& view) { view.wanted->ip_address = "10.0.0.+1"; }, false},
        {"no service", [](OnionTenantView& view) { view.wanted.reset(); }, false},
        {"removed", [](OnionTenantView& view) { view.removed = true; }, false},
    };
    for (const auto& [what, change, published] : cases) {
        auto view = authenticated();
        change(view);
        EXPECT_EQ(published_at_login(view), published) << what;
    }
}

TEST(OnionLogin, LeavesToAPublicationAnewStillToBeAnsweredTheServiceThatItPublishes) {
    const OnionTenantView live{.connected = true, .live = true};
    const std::string answer = "250-ServiceID=" + std::string(56, 'a') + "\r\n250 OK\r\n";
    using Then = std::function<void(OnionMachine&, const OnionRequest&)>;
    const Then queued = [](OnionMachine&, const OnionRequest&) {};
    struct Case {
        const char* what;
        bool anew;
        Then then;
        bool publishing;
    };
    const Case cases[] = {
        {"queued", true, queued, true},
        // A move, or a service made again, is no publication that a login's would take the place of.
        {"made again", false, queued, false},
        {"answered", true,
         [&](OnionMachine& machine, const OnionRequest& asked) {
             std::ignore = machine.add_onion_answered(asked, answer, live, {});
         },
         false},
        {"refused", true,
         [&](OnionMachine& machine, const OnionRequest& asked) {
             std::ignore = machine.add_onion_answered(asked, "551 Busy\r\n", live, {});
         },
         false},
        {"dropped", true,
         [&](OnionMachine& machine, const OnionRequest& asked) {
             std::ignore = machine.add_onion_dropped(asked, live);
         },
         false},
        {"unanswered", true,
         [&](OnionMachine& machine, const OnionRequest& asked) {
             std::ignore = machine.add_onion_unanswered(asked, live, {});
         },
         false},
        {"not queued after all", true,
         [](OnionMachine& machine, const OnionRequest& asked) { machine.request_unqueued(asked); }, false},
    };
    for (const auto& [what, anew, then, publishing] : cases) {
        OnionMachine machine;
        EXPECT_FALSE(machine.is_publishing()) << what;
        const auto request = machine.queue_request(
            {.service = authenticated().wanted.value(), .address = std::string(56, 'a') + ".onion", .anew = anew});
        then(machine, request);
        EXPECT_EQ(machine.is_publishing(), publishing) << what;
    }
}

TEST(OnionLogin, WithdrawsThePublicKeysOfWhatATenantThatIsNotAuthenticatedTookIn) {
    struct Case {
        const char* what;
        std::function<void(OnionTenantView&)> change;
        std::string withdrawn;
    };
    const Case cases[] = {
        {"authenticated", [](OnionTenantView&) {}, ""},
        {"not authenticated", [](OnionTenantView& view) { view.authenticated = false; }, "a.onion"},
        {"disconnected",
         [](OnionTenantView& view) { view = {.recorded = "a.onion", .wanted = view.wanted, .taken_in = "a.onion"}; },
         "a.onion"},
        {"a portal, deactivated",
         [](OnionTenantView& view) {
             view.authenticated = false;
             view.portal = view.deactivated = true;
             view.wanted->port = 0;
         },
         "a.onion"},
        // A new run knows the address on file alone.
        {"nothing taken in",
         [](OnionTenantView& view) {
             view.authenticated = false;
             view.taken_in = "";
         },
         ""},
        {"no service",
         [](OnionTenantView& view) {
             view.authenticated = false;
             view.wanted.reset();
         },
         ""},
    };
    for (const auto& [what, change, withdrawn] : cases) {
        auto view = authenticated();
        change(view);
        EXPECT_EQ(keys_withdrawn_at_login(view), withdrawn) << what;
    }
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
