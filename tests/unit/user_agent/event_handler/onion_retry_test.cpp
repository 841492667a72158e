// A refused deletion asked for again once its pause is over, by the tenant's machine if it still has one.
#include "support/support.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using namespace std::chrono_literals;

constexpr logging::Target log{"user_agent::event_handler::control::onion_retry_test"};

ASYNC_TEST(OnionRetry, ARetryWhoseTenantsMachineWasLetGoMakesNoNewOne) {
    {
        auto turn = co_await take_onion_turn("retry-net", "gone");
        // Removed, holding nothing: the machine goes with the turn, and the retry that it awaited finds none.
        turn.machine().removed();
        co_await carry_out_onion_actions(turn, {RetryAt{Clock::now() + 10ms}}, log);
    }
    EXPECT_TRUE(onion_service_book().tenants_of("retry-net").empty());
    co_await sleep_for(100ms);
    EXPECT_TRUE(onion_service_book().tenants_of("retry-net").empty());
}

}  // namespace
}  // namespace user_agent::event_handler::control
