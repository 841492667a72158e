#include "zolvcore/ipc/broadcast.hpp"

#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

TEST(Broadcast, AReaderSeesNothingEarlierTakesOneAtATimeAndLosesOnlyTheOldest) {
    Broadcast broadcast;
    const auto send = [&](int number) { return broadcast.send(build_ipc_event("all", "count", number)); };
    EXPECT_FALSE(send(0));

    Broadcast::Reader slow{broadcast};
    for (int number = 1; number < 200; ++number) EXPECT_TRUE(send(number));
    Broadcast::Reader late{broadcast};
    const auto first = slow.take_unread();
    EXPECT_EQ(first->payload, R"({"command":"count","data":72})");
    // These push out 72, which the slow reader holds, and 73, which it has not taken yet.
    send(200);
    send(201);

    std::vector<Broadcast::EventPtr> kept;
    while (auto event = slow.take_unread()) kept.push_back(std::move(event));
    ASSERT_EQ(kept.size(), 128U);
    EXPECT_EQ(kept.front()->payload, R"({"command":"count","data":74})");
    EXPECT_EQ(late.take_unread(), kept[kept.size() - 2]);
    EXPECT_EQ(late.take_unread(), kept.back());
    EXPECT_EQ(late.take_unread(), nullptr);
    EXPECT_EQ(slow.take_unread(), nullptr);
}
