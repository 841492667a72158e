#include <atomic>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async/agent_strand.hpp"
#include "base/async/byte_budget.hpp"
#include "base/async/byte_rate.hpp"
#include "base/async/channel.hpp"
#include "base/async/heap_trimmer.hpp"
#include "base/async/keyed_turns.hpp"
#include "base/async/lock.hpp"
#include "base/async/turns.hpp"
#include "base/net/tcp.hpp"
#include "support/support.hpp"

namespace base {
namespace {

using support::eventually;
using testing::ElementsAre;

Task<> append(std::vector<int>& trace, int value) {
    trace.push_back(value);
    co_return;
}

template <class... Tasks>
Task<> all_of(Tasks... each) {
    std::vector<Task<>> tasks;
    (tasks.push_back(std::move(each)), ...);
    return join_all(std::move(tasks));
}

ASYNC_TEST(Runtime, SpawnedTasksStartInOrderAndNeverInsideSpawn) {
    std::vector<int> trace;
    spawn(append(trace, 2));
    spawn(append(trace, 3));
    trace.push_back(1);
    CO_ASSERT(co_await eventually([&] { return trace.size() == 3; }));
    EXPECT_THAT(trace, ElementsAre(1, 2, 3));
}

ASYNC_TEST(Runtime, BlockingCallsRunSideBySideAndLeaveTheStrandFree) {
    // More calls than workers, none of which ends before all have begun.
    constexpr int calls = 16;
    std::atomic<int> begun = 0;
    std::vector<Task<>> tasks;
    for (int i = 0; i < calls; ++i) {
        tasks.push_back(blocking([&] {
            ++begun;
            while (begun < calls) std::this_thread::yield();
        }));
    }
    EXPECT_TRUE(co_await with_timeout(20s, join_all(std::move(tasks))));
}

ASYNC_TEST(Runtime, WorkHandedToTheAgentStrandRunsThereAndItsCallerResumesOnItsOwn) {
    // The test itself runs on the agent strand.
    const Executor agent = co_await boost::asio::this_coro::executor;
    const auto executor = []() -> Task<Executor> { co_return co_await boost::asio::this_coro::executor; };
    const auto from_own_strand = [](Executor agent, Task<Executor> (*executor)(), Sender<bool> result) -> Task<> {
        const Executor own = co_await boost::asio::this_coro::executor;
        const Executor ran_on = co_await on_agent_strand(executor());
        const Executor resumed_on = co_await executor();
        co_await result.send(ran_on == agent && own != agent && resumed_on == own);
    };
    auto [sender, receiver] = make_oneshot<bool>();
    spawn(make_strand(), from_own_strand(agent, executor, std::move(sender)));
    EXPECT_EQ(co_await receiver.receive(), std::optional{true});
}

ASYNC_TEST(Runtime, WorkHandedToTheAgentStrandEndsBeforeItsCancelledCallerGoesOn) {
    // The work refers to a local of its caller, which is cancelled while the work waits on the agent strand.
    const auto marks_later = [](bool& marked) -> Task<> {
        co_await sleep_for(50ms);
        marked = true;
    };
    const auto from_own_strand = [](Task<> (*marks_later)(bool&), Sender<bool> result) -> Task<> {
        bool marked = false;
        const auto outcome = co_await race(on_agent_strand(marks_later(marked)), sleep_for(1ms));
        co_await result.send(outcome.index() == 1 && marked);
    };
    auto [sender, receiver] = make_oneshot<bool>();
    spawn(make_strand(), from_own_strand(marks_later, std::move(sender)));
    EXPECT_EQ(co_await receiver.receive(), std::optional{true});
}

TEST(RuntimeDeathTest, AnEscapedExceptionEndsTheProcessWithItsMessage) {
    const auto throws = []() -> Task<> {
        co_await yield();
        throw std::runtime_error{"the impossible"};
    };
    EXPECT_DEATH(block_on(all_of(sleep_forever(), throws())), "escaped from a task: the impossible");
}

ASYNC_TEST(Race, LosersAreUnwoundBeforeItReturnsHoweverDeepTheyWait) {
    const auto lock = make_locked<int>(0);
    const auto holds_and_waits = [&]() -> Task<> {
        const auto guard = co_await acquire_write_owned(lock);
        co_await race(sleep_forever(), all_of(sleep_forever(), sleep_forever()));
        ADD_FAILURE() << "a cancelled task went on";
    };
    EXPECT_FALSE(co_await with_timeout(5ms, holds_and_waits()));
    EXPECT_TRUE(co_await with_timeout(0s, acquire_write_owned(lock)));
}

ASYNC_TEST(Race, OfTwoWaitsWokenTogetherTheLoserConsumesNothing) {
    auto [first_sender, first] = make_channel<int>(1);
    auto [second_sender, second] = make_channel<int>(1);
    const auto send_both = [&]() -> Task<> {
        first_sender.try_send(1);
        second_sender.try_send(2);
        co_await sleep_forever();
    };
    const auto outcome = co_await race(first.receive(), second.receive(), send_both());
    EXPECT_EQ(outcome.index(), 0U);
    EXPECT_EQ(second.try_receive(), 2);
}

ASYNC_TEST(Race, CancellationWaitsForABlockingCall) {
    bool finished = false;
    co_await with_timeout(1ms, blocking([&] {
                              std::this_thread::sleep_for(30ms);
                              finished = true;
                          }));
    EXPECT_TRUE(finished);
}

ASYNC_TEST(Race, AScopedTaskEndsWithItsOwner) {
    auto [sender, receiver] = make_oneshot<int>();
    const auto holds = [](Sender<int> held) -> Task<> {
        held.try_send(1);
        co_await sleep_forever();
    };
    ScopedTask task{holds(std::move(sender))};
    EXPECT_EQ(co_await receiver.receive(), 1);
    task = {};
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
}

ASYNC_TEST(Channel, AFullChannelHoldsItsSenderUntilThereIsRoomOrNoReceiver) {
    auto [sender, receiver] = make_channel<int>(1);
    EXPECT_TRUE(co_await sender.send(1));
    EXPECT_EQ(sender.try_send(2), SendStatus::full);
    EXPECT_FALSE(co_await with_timeout(5ms, sender.send(2)));

    const auto leave = [&]() -> Task<> {
        receiver = {};
        co_await sleep_forever();
    };
    EXPECT_FALSE(std::get<0>(co_await race(sender.send(3), leave())));
}

ASYNC_TEST(Channel, NothingIsLostOrReorderedBetweenStrandsAndThreads) {
    constexpr int senders = 6;
    constexpr int each = 500;
    using Item = std::pair<int, int>;
    auto [sender, receiver] = make_channel<Item>(4);

    const auto produce = [](Sender<Item> out, int id) -> Task<> {
        for (int i = 0; i < each; ++i) co_await out.send({id, i});
    };
    for (int id = 1; id < senders; ++id) spawn(make_strand(), produce(sender, id));
    spawn_blocking([out = std::move(sender)] {
        for (int i = 0; i < each; ++i) {
            while (out.try_send({0, i}) == SendStatus::full) std::this_thread::yield();
        }
    });

    std::vector<int> next(senders);
    while (const auto item = co_await receiver.receive()) EXPECT_EQ(item->second, next[item->first]++);
    EXPECT_THAT(next, testing::Each(each));
}

ASYNC_TEST(RwLock, ANestedReadPassesAWaitingWriterAndWritersKeepTheirOrder) {
    const auto lock = make_locked<std::vector<int>>();
    const auto write = [&](int value) -> Task<> {
        const auto guard = co_await acquire_write_owned(lock);
        co_await yield();
        guard->push_back(value);
    };
    const auto read_twice = [&]() -> Task<> {
        const auto outer = co_await acquire_read_owned(lock);
        co_await sleep_for(2ms);
        EXPECT_TRUE((co_await acquire_read_owned(lock))->empty());
    };
    co_await all_of(read_twice(), write(1), write(2), write(3));
    EXPECT_THAT(*co_await acquire_read_owned(lock), ElementsAre(1, 2, 3));
}

ASYNC_TEST(RwLock, ADowngradedGuardAdmitsReadersButNoWriter) {
    const auto lock = make_locked<int>(0);
    auto writing = co_await acquire_write_owned(lock);
    EXPECT_FALSE(co_await with_timeout(2ms, acquire_read_owned(lock)));

    auto reading = std::move(writing).downgrade();
    EXPECT_TRUE(co_await with_timeout(0s, acquire_read_owned(lock)));
    EXPECT_FALSE(co_await with_timeout(2ms, acquire_write_owned(lock)));

    // The waits that were given up have left the queue.
    reading.release();
    EXPECT_TRUE(co_await with_timeout(0s, acquire_write_owned(lock)));
}

ASYNC_TEST(RwLock, ExcludesAcrossStrands) {
    const auto counter = make_locked<int>(0);
    auto [running, all_ended] = make_oneshot<int>();
    const auto count = [](Shared<int> lock, Sender<int>) -> Task<> {
        for (int i = 0; i < 200; ++i) {
            const auto guard = co_await acquire_write_owned(lock);
            const int seen = *guard;
            co_await yield();
            *guard = seen + 1;
        }
    };
    for (int i = 0; i < 4; ++i) spawn(make_strand(), count(counter, running));
    running = {};
    co_await all_ended.receive();
    EXPECT_EQ(*co_await acquire_read_owned(counter), 800);
}

TEST(RwLockDeathTest, ADeadlockNamesItsHolder) {
    const auto upgrades = []() -> Task<> {
        const auto lock = std::make_shared<RwLock<int>>(10ms);
        const auto reading = co_await acquire_read_owned(lock);
        const auto writing = co_await acquire_write_owned(lock);
    };
    EXPECT_DEATH(block_on(upgrades()), "held for reading at .*async_test.cpp");
}

ASYNC_TEST(KeyedMutex, OnlyTheSameKeyWaits) {
    KeyedMutex turns;
    const Turn held = co_await turns.lock("a");
    EXPECT_TRUE(co_await with_timeout(0s, turns.lock("b")));
    EXPECT_FALSE(co_await with_timeout(2ms, turns.lock("a")));
}

Task<> take_in_turn(std::shared_ptr<Turns> turns, std::vector<int>& order, int id) {
    const auto turn = co_await Turns::take(std::move(turns));
    order.push_back(id);
    co_await sleep_for(1ms);
}

Task<> stop_waiting_for_a_turn(std::shared_ptr<Turns> turns) {
    EXPECT_FALSE(co_await with_timeout(10ms, Turns::take(std::move(turns))));
}

ASYNC_TEST(Turns, ATurnGivenBackGoesToTheFirstWhoStillWaits) {
    const auto turns = std::make_shared<Turns>(1);
    std::vector<int> order;
    auto held = co_await Turns::take(turns);
    spawn(take_in_turn(turns, order, 1));
    spawn(stop_waiting_for_a_turn(turns));
    spawn(take_in_turn(turns, order, 2));
    spawn(take_in_turn(turns, order, 3));
    co_await sleep_for(30ms);
    // One that comes just after a turn was given back waits after those who waited for it.
    held = {};
    spawn(take_in_turn(turns, order, 4));
    CO_ASSERT(co_await eventually([&] { return order.size() == 4; }));
    EXPECT_THAT(order, ElementsAre(1, 2, 3, 4));
    // No turn went with the one that stopped waiting.
    EXPECT_TRUE(co_await with_timeout(1s, Turns::take(turns)));
}

Task<> take_unless_cut(std::shared_ptr<Turns> turns, Receiver<int>& cut, bool& took) {
    const auto outcome = co_await race(cut.receive(), Turns::take(std::move(turns)));
    took = outcome.index() == 1;
}

ASYNC_TEST(Turns, OneCutShortInTheVeryStepThatATurnComesToItPassesTheTurnOn) {
    const auto turns = std::make_shared<Turns>(1);
    auto held = co_await Turns::take(turns);
    auto [cut_sender, cut] = make_channel<int>(1);
    bool took = false;
    std::vector<int> order;
    spawn(take_unless_cut(turns, cut, took));
    spawn(take_in_turn(turns, order, 2));
    co_await sleep_for(10ms);
    // Both wake-ups are queued before either runs: the cut wins, and the turn that came meanwhile goes on.
    cut_sender.try_send(0);
    held = {};
    CO_ASSERT(co_await eventually([&] { return order.size() == 1; }));
    EXPECT_FALSE(took);
    EXPECT_TRUE(co_await with_timeout(1s, Turns::take(turns)));
}

ASYNC_TEST(KeyedTurns, AKeyWaitsOnlyForItsOwnTurns) {
    KeyedTurns turns{2};
    auto first = co_await turns.take(7);
    const auto second = co_await turns.take(7);
    EXPECT_FALSE(co_await with_timeout(20ms, turns.take(7)));
    EXPECT_TRUE(co_await with_timeout(1s, turns.take(8)));

    first = {};
    EXPECT_TRUE(co_await with_timeout(1s, turns.take(7)));
    // The turn just taken went back with its wait.
    const auto third = co_await turns.take(7);
    EXPECT_FALSE(co_await with_timeout(20ms, turns.take(7)));
}

Task<> stop_waiting_for_a_turn_in_rotation(std::shared_ptr<Turns> turns, std::uint64_t key) {
    EXPECT_FALSE(co_await with_timeout(10ms, Turns::take(std::move(turns), key)));
}

Task<> take_in_rotation(std::shared_ptr<Turns> turns, std::uint64_t key, std::vector<std::uint64_t>& order) {
    const auto turn = co_await Turns::take(std::move(turns), key);
    order.push_back(key);
    co_await sleep_for(1ms);
}

ASYNC_TEST(Turns, AKeyThatBeginsToWaitGoesFirstAndThenHasOneTurnInEachRoundHoweverManyAnotherHasWaiting) {
    const auto turns = std::make_shared<Turns>(1);
    std::vector<std::uint64_t> order;
    auto held = co_await Turns::take(turns, 7);
    for (int n = 0; n < 4; ++n) spawn(take_in_rotation(turns, 7, order));
    co_await sleep_for(10ms);
    spawn(take_in_rotation(turns, 8, order));
    spawn(stop_waiting_for_a_turn_in_rotation(turns, 9));
    spawn(take_in_rotation(turns, 8, order));
    co_await sleep_for(30ms);
    held = {};
    CO_ASSERT(co_await eventually([&] { return order.size() == 6; }));
    EXPECT_THAT(order, ElementsAre(8, 7, 8, 7, 7, 7));
    // No turn went with the one that stopped waiting, and a key alone takes every free turn.
    EXPECT_TRUE(co_await with_timeout(1s, Turns::take(turns, 9)));
}

ASYNC_TEST(ByteBudget, AKeyWaitsOnlyForRoomInItsOwnBudget) {
    ByteBudget budget{100, Pace{1h}};
    auto first = co_await budget.charge(7, 60);
    EXPECT_FALSE(co_await with_timeout(20ms, budget.charge(7, 50)));
    EXPECT_TRUE(co_await with_timeout(0s, budget.charge(7, 40)));
    EXPECT_TRUE(co_await with_timeout(0s, budget.charge(8, 100)));
    // Past the budget, for what must not wait; the next charge waits for it.
    const auto forced = budget.force(7, 80);
    EXPECT_EQ(budget.held(7), 140);
    first = {};
    EXPECT_FALSE(co_await with_timeout(20ms, budget.charge(7, 30)));
    EXPECT_TRUE(co_await with_timeout(1s, budget.charge(7, 20)));
}

ASYNC_TEST(ByteBudget, AWaitMakesTheStalledClientThatHasTakenLeastGiveWayAndOnlyIt) {
    // Looked at every 20 ms: stalled once it has taken less than 10 bytes in 80 ms.
    ByteBudget budget{100, Pace{80ms, 10}};
    std::optional<ByteBudget::Yielding> least = budget.force(7, 30, [] { return 10; });
    const auto stalled = budget.force(7, 30, [] { return 30; });
    // Nobody gives way while nothing waits.
    EXPECT_FALSE(co_await with_timeout(200ms, race(least->told_to_give_way(), stalled.told_to_give_way())));
    // Takes what the pace asks, however little, in steps with nothing taken between them, as a kernel acknowledges a
    // slow reader's window.
    const Instant start = Clock::now();
    const auto slow = budget.force(7, 40, [start] { return 10 * ((Clock::now() - start) / 50ms); });
    const auto other_key = budget.force(8, 200, [] { return 0; });

    std::optional<ByteBudget::Charge> admitted;
    const auto wait = [&]() -> Task<> { admitted = co_await budget.charge(7, 1); };
    const auto watch = [&]() -> Task<> {
        EXPECT_TRUE(co_await with_timeout(1s, least->told_to_give_way()));
        EXPECT_FALSE(admitted);
        // No other, while it has not given way yet.
        EXPECT_FALSE(co_await with_timeout(
            200ms, race(stalled.told_to_give_way(), slow.told_to_give_way(), other_key.told_to_give_way())));
        least.reset();
    };
    co_await all_of(wait(), watch());
    EXPECT_TRUE(admitted);
    EXPECT_EQ(budget.held(7), 71);
}

ASYNC_TEST(ByteBudget, AClientThatKeepsToThePaceInStepsNeverGivesWayHoweverLongTheOthersWait) {
    ByteBudget budget{100, Pace{80ms, 10}};
    const Instant start = Clock::now();
    // Nothing for 60 ms at a time, far longer than the looks are apart, then 30 bytes at once.
    const auto stepping = budget.force(7, 150, [start] { return 30 * ((Clock::now() - start) / 60ms); });
    EXPECT_FALSE(co_await with_timeout(500ms, race(budget.charge(7, 1), stepping.told_to_give_way())));
}

TEST(ByteRate, AKeySpendsWhatItHasAndGetsItBackOverThePeriodWithoutTouchingAnother) {
    ByteRate rate{1000, 1s};
    const Instant start = Clock::now();
    EXPECT_TRUE(rate.spend(1, 600, start));
    EXPECT_FALSE(rate.spend(1, 600, start));
    EXPECT_TRUE(rate.spend(2, 1000, start));
    EXPECT_TRUE(rate.spend(1, 400, start));
    EXPECT_FALSE(rate.spend(1, 1, start));

    // A quarter of the period gives a quarter back, and no more than all of it comes back however long it waits.
    EXPECT_TRUE(rate.spend(1, 250, start + 250ms));
    EXPECT_FALSE(rate.spend(1, 1, start + 250ms));
    EXPECT_FALSE(rate.spend(1, 1001, start + 1h));
    EXPECT_TRUE(rate.spend(1, 1000, start + 1h));
}

ASYNC_TEST(ByteBudget, AChargeLargerThanTheBudgetGoesAloneAndAWaitThatEndsHoldsNothing) {
    ByteBudget budget{100, Pace{1h}};
    auto small = co_await budget.charge(7, 10);
    EXPECT_FALSE(co_await with_timeout(20ms, budget.charge(7, 500)));
    EXPECT_EQ(budget.held(7), 10);
    small = {};
    const auto large = co_await with_timeout(1s, budget.charge(7, 500));
    EXPECT_TRUE(large);
    EXPECT_EQ(budget.held(7), 500);
    EXPECT_FALSE(co_await with_timeout(20ms, budget.charge(7, 1)));
}

ASYNC_TEST(HeapTrimmer, TrimsOnceLargeFreesPauseAndNowAndThenWhileTheyGoOn) {
    const auto trims = std::make_shared<std::atomic<int>>(0);
    HeapTrimmer trimmer{1 << 20, 100ms, 500ms, 400ms, [trims] { ++*trims; }};
    // Small frees, however many, count nothing.
    for (int count = 0; count < 100; ++count) trimmer.freed(32 << 10);
    co_await sleep_for(300ms);
    EXPECT_EQ(*trims, 0);

    trimmer.freed(512 << 10);
    trimmer.freed(512 << 10);
    EXPECT_TRUE(co_await eventually([&] { return *trims == 1; }));
    co_await sleep_for(300ms);
    EXPECT_EQ(*trims, 1);

    // A free every 20 ms for 1.2 s: never a pause, yet a trim at least every 500 ms, and far from one for each.
    for (int count = 0; count < 60; ++count) {
        trimmer.freed(2 << 20);
        co_await sleep_for(20ms);
    }
    const int amid = *trims - 1;
    EXPECT_GE(amid, 1);
    EXPECT_LE(amid, 5);
    EXPECT_TRUE(co_await eventually([&] { return *trims > amid + 1; }));

    // Frees that pause right after a trim wait until the trims are far enough apart.
    const int before = *trims;
    const Instant start = Clock::now();
    trimmer.freed(2 << 20);
    EXPECT_TRUE(co_await eventually([&] { return *trims > before; }));
    EXPECT_GE(Clock::now() - start, 300ms);
}

ASYNC_TEST(Tcp, CarriesMoreThanTheSocketBuffersAndStillReadsAfterAHalfClose) {
    auto listener = TcpListener::bind("127.0.0.1", 0);
    CO_ASSERT(listener);
    EXPECT_EQ((co_await TcpStream::connect("127.0.0.1", listener->port())).error().cause,
              std::errc::connection_refused);
    CO_ASSERT(listener->listen());
    const auto client = co_await TcpStream::connect("localhost", listener->port());
    const auto server = co_await listener->accept();
    CO_ASSERT(client && server);

    const Bytes sent(16 << 20, 'x');
    Bytes received(sent.size());
    const auto upload = [&]() -> Task<> {
        EXPECT_TRUE(co_await (*client)->write_all(sent));
        EXPECT_TRUE(co_await (*client)->shutdown_write());
    };
    const auto download = [&]() -> Task<> { EXPECT_TRUE(co_await (*server)->read_exact(received)); };
    co_await all_of(upload(), download());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(co_await (*server)->read_some(received), 0U);

    EXPECT_TRUE(co_await (*server)->write_all(bytes_of("bye")));
    EXPECT_EQ(co_await (*client)->read_some(received), 3U);
}

}  // namespace
}  // namespace base
