#include "zolvcore/ipc/broadcast.hpp"

#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

TEST(Broadcast, AReaderSeesNothingEarlierAndLosesOnlyTheOldest) {
    Broadcast broadcast;
    const auto send = [&](int number) { return broadcast.send(build_ipc_event("all", "count", number)); };
    EXPECT_FALSE(send(0));

    Broadcast::Reader slow{broadcast};
    for (int number = 1; number < 200; ++number) EXPECT_TRUE(send(number));
    Broadcast::Reader late{broadcast};
    send(200);

    const auto kept = slow.take_unread();
    ASSERT_EQ(kept.size(), 128U);
    EXPECT_EQ(kept.front()->payload, R"({"command":"count","data":73})");
    EXPECT_EQ(late.take_unread(), Broadcast::Events{kept.back()});
    EXPECT_TRUE(slow.take_unread().empty());
}
