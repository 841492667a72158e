#include "zolvcore/pub_sub/pub_sub.hpp"

#include "support/support.hpp"

namespace zolvcore::pub_sub {
namespace {

ASYNC_TEST(EventBus, AFullSubscriberHoldsUpLaterOnesUntilItReadsOrLeaves) {
    EventBus bus;
    co_await bus.publish(-1);
    auto slow = bus.subscribe<int>();
    for (int i = 0; i < 100; ++i) co_await bus.publish(i);
    auto later = bus.subscribe<int>();
    auto other_type = bus.subscribe<char>();

    spawn(bus.publish(100));
    EXPECT_FALSE(co_await with_timeout(5ms, later.receive()));
    EXPECT_EQ(co_await slow.receive(), 0);
    EXPECT_EQ(co_await later.receive(), 100);

    slow = {};
    co_await bus.publish(101);
    EXPECT_EQ(later.try_receive(), 101);
    EXPECT_FALSE(other_type.try_receive());
}

ASYNC_TEST(EventBus, RejectedEventsDoNotProlongAWait) {
    const auto count_up = []() -> Task<> {
        for (int i = 0;; ++i) {
            co_await publish(i);
            co_await sleep_for(1ms);
        }
    };
    auto events = subscribe<int>();
    const ScopedTask publisher{count_up()};
    EXPECT_EQ(co_await wait_for_event(std::move(events), [](int i) { return i == 3; }, 20s), 3);
    EXPECT_EQ(co_await wait_for_event(subscribe<int>(), [](int) { return false; }, 30ms), std::nullopt);
}

}  // namespace
}  // namespace zolvcore::pub_sub
