#include "base/net/connection_quota.hpp"

#include "base/async/race.hpp"
#include "support/support.hpp"

namespace base {
namespace {

TEST(ConnectionQuota, ANewcomerTakesThePlaceOfItsUsersOldestConnectionNotYetAdmitted) {
    ConnectionQuota quota{2};
    auto first = quota.enter("alice");
    auto second = quota.enter("alice");
    EXPECT_TRUE(first->admit());

    auto third = quota.enter("alice");
    EXPECT_TRUE(second->is_displaced());
    EXPECT_FALSE(first->is_displaced());
    // Its place is gone, whatever it has finished meanwhile.
    EXPECT_FALSE(second->admit());
    EXPECT_TRUE(second->is_displaced());

    EXPECT_TRUE(third->admit());
    EXPECT_FALSE(quota.enter("alice"));
    EXPECT_TRUE(quota.enter("bob") && quota.enter(std::nullopt));

    second.reset();
    EXPECT_FALSE(quota.enter("alice"));
    first.reset();
    EXPECT_TRUE(quota.enter("alice"));
}

ASYNC_TEST(ConnectionQuota, ADismissalComesWithTheNewcomerOrAtTheDeadline) {
    ConnectionQuota quota{1};
    const auto older = quota.enter("alice");
    EXPECT_FALSE(co_await with_timeout(20ms, older->dismissal(Clock::now() + 1h)));

    const auto newer = quota.enter("alice");
    EXPECT_TRUE(co_await with_timeout(1s, older->dismissal(Clock::now() + 1h)));
    EXPECT_TRUE(co_await with_timeout(1s, newer->dismissal(Clock::now() + 10ms)));
    EXPECT_FALSE(newer->is_displaced());
}

}  // namespace
}  // namespace base
