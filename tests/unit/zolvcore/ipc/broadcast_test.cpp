#include "zolvcore/ipc/broadcast.hpp"

#include "base/async/race.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

TEST(Broadcast, AReaderKeepsWhatItFollowsFromThenOnTakesOneAtATimeAndLosesOnlyTheOldest) {
    Broadcast broadcast;
    const auto send = [&](int number) { return broadcast.send(build_ipc_event("all", "count", number)); };
    EXPECT_FALSE(send(0));

    Broadcast::Reader slow{broadcast};
    slow.follow(std::nullopt, {"all"});
    for (int number = 1; number < 200; ++number) EXPECT_TRUE(send(number));
    Broadcast::Reader late{broadcast};
    late.follow(std::nullopt, {"all"});
    const auto first = slow.take_unread();
    EXPECT_EQ(first->payload, R"({"command":"count","data":72})");
    // These push out 73, which the slow reader has not taken yet.
    send(200);
    send(201);

    std::vector<Broadcast::EventPtr> kept;
    while (auto event = slow.take_unread()) kept.push_back(std::move(event));
    ASSERT_EQ(kept.size(), 128U);
    EXPECT_EQ(kept.front()->payload, R"({"command":"count","data":74})");
    // The same event, not a copy of it.
    EXPECT_EQ(late.take_unread(), kept[kept.size() - 2]);
    EXPECT_EQ(late.take_unread(), kept.back());
    EXPECT_EQ(late.take_unread(), nullptr);
    EXPECT_EQ(slow.take_unread(), nullptr);
}

namespace {

IpcEvent event_for(std::string subscription, OsUser user = {}) {
    auto event = build_ipc_event(subscription, "happened", 1);
    event.target_user = std::move(user);
    return event;
}

/// Whether the reader's wait ends within a moment.
Task<bool> wakes(Broadcast::Reader& reader) {
    co_return (co_await with_timeout(50ms, reader.wait_for_unread())).has_value();
}

}  // namespace

ASYNC_TEST(Broadcast, AnEventWakesOnlyTheReadersThatFollowItsSubscriptionAndUser) {
    Broadcast broadcast;
    Broadcast::Reader alice{broadcast}, bob{broadcast}, nameless{broadcast}, idle{broadcast};
    alice.follow("alice", {"system", "services"});
    bob.follow("bob", {"system"});
    nameless.follow(std::nullopt, {"system"});
    const auto catch_up = [&] {
        for (auto* reader : {&alice, &bob, &nameless, &idle}) {
            while (reader->take_unread()) {
            }
        }
    };

    struct Case {
        IpcEvent event;
        bool alice, bob, nameless;
    };
    const std::vector<Case> cases = {
        {event_for("system"), true, true, true},     {event_for("system", "alice"), true, false, false},
        {event_for("services"), true, false, false}, {event_for("services", "bob"), false, false, false},
        {event_for("network"), false, false, false},
    };
    for (const auto& [event, wakes_alice, wakes_bob, wakes_nameless] : cases) {
        const std::string sent = event.subscription + " for " + event.target_user.value_or("everyone");
        EXPECT_TRUE(broadcast.send(event));
        EXPECT_EQ(co_await wakes(alice), wakes_alice) << sent;
        EXPECT_EQ(co_await wakes(bob), wakes_bob) << sent;
        EXPECT_EQ(co_await wakes(nameless), wakes_nameless) << sent;
        // One that follows nothing keeps nothing.
        EXPECT_FALSE(co_await wakes(idle));
        EXPECT_EQ(idle.take_unread(), nullptr);
        catch_up();
    }

    // A reader that has read all sleeps again, and one that follows anew wakes only for what it follows now.
    EXPECT_TRUE(broadcast.send(event_for("system", "alice")));
    EXPECT_TRUE(co_await wakes(alice));
    catch_up();
    EXPECT_FALSE(co_await wakes(alice));
    bob.follow("bob", {"network"});
    EXPECT_TRUE(broadcast.send(event_for("system")));
    EXPECT_FALSE(co_await wakes(bob));
    EXPECT_EQ(bob.take_unread(), nullptr);
    EXPECT_TRUE(broadcast.send(event_for("network")));
    EXPECT_TRUE(co_await wakes(bob));
}

ASYNC_TEST(Broadcast, AWaitingReaderIsWokenByAFollowedEventAndAReaderThatGoesIsForgotten) {
    Broadcast broadcast;
    Broadcast::Reader alice{broadcast};
    alice.follow("alice", {"system"});
    {
        // Gone before anything is sent: the send must not reach it.
        Broadcast::Reader gone{broadcast};
        gone.follow("alice", {"system"});
    }
    bool woken = false;
    const auto wait = [&]() -> Task<> { woken = (co_await with_timeout(5s, alice.wait_for_unread())).has_value(); };
    const auto send_later = [&]() -> Task<> {
        co_await sleep_for(20ms);
        EXPECT_TRUE(broadcast.send(event_for("system", "alice")));
    };
    std::vector<Task<>> both;
    both.push_back(wait());
    both.push_back(send_later());
    co_await join_all(std::move(both));
    EXPECT_TRUE(woken);
    EXPECT_EQ(alice.take_unread()->payload, R"({"command":"happened","data":1})");
}

TEST(Broadcast, OnlyWhatAReaderFollowsPushesItsEventsOut) {
    Broadcast broadcast;
    Broadcast::Reader alice{broadcast}, mallory{broadcast};
    alice.follow("alice", {"settings", "system"});
    mallory.follow("mallory", {"settings", "system"});
    EXPECT_TRUE(broadcast.send(event_for("system")));
    EXPECT_TRUE(broadcast.send(build_ipc_event("settings", "changed", "by bob")));
    // Hers no longer, and gone from what she keeps: what she still follows keeps its 128.
    alice.follow("alice", {"settings"});
    for (int count = 0; count < 1000; ++count) {
        EXPECT_TRUE(broadcast.send(event_for("system", "mallory")));
        EXPECT_TRUE(broadcast.send(event_for("settings", "mallory")));
        EXPECT_TRUE(broadcast.send(event_for("system")));
        EXPECT_TRUE(broadcast.send(event_for("network")));
    }

    EXPECT_EQ(alice.take_unread()->payload, R"({"command":"changed","data":"by bob"})");
    EXPECT_EQ(alice.take_unread(), nullptr);
    std::size_t kept = 0;
    while (mallory.take_unread()) ++kept;
    EXPECT_EQ(kept, 128U);
}
