/*
 * Checks how waiting for a network's gateway port ends: at once when the port is known, with that
 * network's own event, or at the timeout.
 */
#include "user_agent/gateway/port.hpp"

#include "support/support.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::gateway {
namespace {

using networks_handler::GatewayPortChangedEvent;

// Loops without end, so the tests hold it in a ScopedTask. Repeating the events means that a wait
// need not be listening before the first one.
Task<> keep_announcing(std::vector<GatewayPortChangedEvent> events) {
    for (;;) {
        for (const auto& event : events) co_await pub_sub::publish(event);
        co_await sleep_for(5ms);
    }
}

ASYNC_TEST(GatewayPort, AKnownPortNeedsNoWait) {
    (*co_await write_networks())["alpha.test"].network_port = 9050;
    const auto port = co_await wait_for_gateway_port("alpha.test", 0s);
    EXPECT_EQ(port, 9050);
}

ASYNC_TEST(GatewayPort, TheWaitEndsWithItsOwnNetworksEvent) {
    const ScopedTask daemons{keep_announcing({{"other.test", {}, 9040}, {"alpha.test", {}, 9050}})};
    const auto port = co_await wait_for_gateway_port("alpha.test");
    EXPECT_EQ(port, 9050);
}

ASYNC_TEST(GatewayPort, OtherNetworksDoNotProlongTheWait) {
    const support::LogCapture log;
    // An event comes about every 5 ms, so a wait that each one restarted would not reach its 50
    // ms.
    const ScopedTask daemons{keep_announcing({{"other.test", {}, 9040}})};
    const auto port = co_await wait_for_gateway_port("alpha.test", 50ms);
    EXPECT_EQ(port, std::nullopt);
    EXPECT_EQ(log.count("Could not retrieve network gateway. Timeout reached."), 1);
}

}  // namespace
}  // namespace user_agent::gateway
