/*
 * Takes connections of one user past their limit and observes which of them has to go. `enter`
 * hands out a place, `admit` makes it firm, `linger` marks it as closing, and destroying it gives
 * it back. A newcomer to a full quota displaces a held place, or is refused if all are admitted
 * and none is closing. The displaced side learns of it through `is_displaced` or `dismissal`, and
 * its object lives on until its owner drops it, so the order of these calls decides each outcome.
 */
#include "base/net/connection_quota.hpp"

#include "base/async/race.hpp"
#include "support/support.hpp"

namespace base {
namespace {

TEST(ConnectionQuota, ANewcomerTakesThePlaceOfItsUsersOldestConnectionNotYetAdmitted) {
    ConnectionQuota quota{2};
    auto first = quota.enter(1000);
    auto second = quota.enter(1000);
    EXPECT_TRUE(first->admit());

    auto third = quota.enter(1000);
    EXPECT_TRUE(second->is_displaced());
    EXPECT_FALSE(first->is_displaced());
    // Its place is gone, whatever it has finished meanwhile.
    EXPECT_FALSE(second->admit());
    EXPECT_TRUE(second->is_displaced());

    EXPECT_TRUE(third->admit());
    // First and third are both admitted now, so nobody is left to give way.
    EXPECT_FALSE(quota.enter(1000));
    // Another user, and a connection without a known user, aren't counted against user 1000.
    EXPECT_TRUE(quota.enter(1001) && quota.enter(std::nullopt));

    // The second lost its place when the third came, so dropping it frees nothing; dropping the
    // first does.
    second.reset();
    EXPECT_FALSE(quota.enter(1000));
    first.reset();
    EXPECT_TRUE(quota.enter(1000));
}

TEST(ConnectionQuota, AConnectionThatIsOnlyClosingIsTheFirstToGiveWayAdmittedOrNot) {
    ConnectionQuota quota{3};
    auto admitted = quota.enter(1000);
    auto waiting = quota.enter(1000);
    auto closing = quota.enter(1000);
    EXPECT_TRUE(admitted->admit() && closing->admit());
    closing->linger();
    admitted->linger();

    std::vector<std::optional<ConnectionQuota::Place>> newer;
    // Among closing connections the one that entered first goes first, though it began to linger
    // last. The waiting one goes only after both.
    newer.push_back(quota.enter(1000));
    EXPECT_TRUE(admitted->is_displaced());
    EXPECT_FALSE(closing->is_displaced() || waiting->is_displaced());
    newer.push_back(quota.enter(1000));
    EXPECT_TRUE(closing->is_displaced());
    newer.push_back(quota.enter(1000));
    EXPECT_TRUE(waiting->is_displaced());
    EXPECT_TRUE(std::ranges::all_of(newer, [](const auto& place) { return place && !place->is_displaced(); }));
}

TEST(ConnectionQuota, WhatANewcomerHoldsIsKeptByTheConnectionThatGaveWayUntilItsPlaceIsGone) {
    ConnectionQuota quota{1};
    // Displacing nobody, or refused, a newcomer leaves what it holds with nobody.
    auto held = std::make_shared<int>();
    const std::weak_ptr<int> refused = held;
    auto admitted = quota.enter(1001, held);
    EXPECT_TRUE(admitted->admit());
    EXPECT_FALSE(quota.enter(1001, held));
    held.reset();
    EXPECT_TRUE(refused.expired());

    auto oldest = quota.enter(1000);
    auto first = std::make_shared<int>(), second = std::make_shared<int>();
    const std::weak_ptr<int> firsts = first, seconds = second;
    // With one place, middle displaces oldest, which then keeps `first`, and newest displaces
    // middle, which keeps `second`.
    auto middle = quota.enter(1000, first);
    auto newest = quota.enter(1000, second);
    ASSERT_TRUE(oldest->is_displaced() && middle->is_displaced() && newest);
    first.reset();
    second.reset();
    EXPECT_FALSE(firsts.expired() || seconds.expired());

    oldest.reset();
    EXPECT_TRUE(firsts.expired());
    // As does a client that has gone before its work has ended.
    middle->leave();
    EXPECT_TRUE(seconds.expired());
}

ASYNC_TEST(ConnectionQuota, ADismissalComesWithTheNewcomerOrAtTheDeadline) {
    ConnectionQuota quota{1};
    const auto older = quota.enter(1000);
    // The deadline is an hour off, so running out of 20 ms shows that nothing has dismissed it.
    EXPECT_FALSE(co_await with_timeout(20ms, older->dismissal(Clock::now() + 1h)));

    const auto newer = quota.enter(1000);
    EXPECT_TRUE(co_await with_timeout(1s, older->dismissal(Clock::now() + 1h)));
    // Here the deadline ends the wait, which alone doesn't mean that the place was lost.
    EXPECT_TRUE(co_await with_timeout(1s, newer->dismissal(Clock::now() + 10ms)));
    EXPECT_FALSE(newer->is_displaced());
}

}  // namespace
}  // namespace base
