// Which of a tenant's onion services the daemon still holds, and which request decides, by the order of the queue.
#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

#include "support/support.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

TEST(OnionLedger, OnlyTheLatestRequestDecides) {
    OnionLedger ledger;
    const auto first = ledger.next_request();
    const auto second = ledger.next_request();
    EXPECT_FALSE(ledger.is_latest(first));
    EXPECT_TRUE(ledger.is_latest(second));

    const auto refused = ledger.next_request();
    ledger.withdraw_request();
    EXPECT_TRUE(ledger.is_latest(second));
    EXPECT_EQ(ledger.next_request(), refused);
}

TEST(OnionLedger, AnAddressIsHeldUnlessDeletedAfterItWasLastMade) {
    OnionLedger ledger;
    // An earlier run may have published it.
    EXPECT_TRUE(ledger.holds("a.onion"));

    // Deleted, then made again by an edit with its key: the deletion came first.
    ledger.note_made("a.onion", ledger.next_request());
    ledger.note_deleted("a.onion");
    EXPECT_FALSE(ledger.holds("a.onion"));
    const auto edit = ledger.next_request();
    ledger.note_made("a.onion", edit);
    EXPECT_TRUE(ledger.holds("a.onion"));

    // Deleted after the request whose answer comes now: the answer's service is gone already.
    const auto late = ledger.next_request();
    ledger.note_deleted("a.onion");
    ledger.note_made("a.onion", late);
    EXPECT_FALSE(ledger.holds("a.onion"));
    // An older answer does not make it live again.
    ledger.note_made("a.onion", edit);
    EXPECT_FALSE(ledger.holds("a.onion"));
}

TEST(OnionLedger, AnAddressWhoseMakingAgainWasRefusedStaysDeleted) {
    OnionLedger ledger;
    ledger.note_made("a.onion", ledger.next_request());
    ledger.note_made("b.onion", ledger.next_request());
    ledger.note_deleted("a.onion");
    const auto edit = ledger.next_request();
    ledger.note_made("a.onion", edit);

    ledger.note_refused(edit);
    EXPECT_FALSE(ledger.holds("a.onion"));
    EXPECT_TRUE(ledger.holds("b.onion"));
}

TEST(OnionLedger, KeepsFewDeletedAddressesAndEveryHeldOne) {
    OnionLedger ledger;
    ledger.note_made("kept.onion", ledger.next_request());
    for (int number = 0; number < 1000; ++number) {
        const auto address = fmt::format("{}.onion", number);
        ledger.note_made(address, ledger.next_request());
        ledger.note_deleted(address);
    }
    EXPECT_TRUE(ledger.holds("kept.onion"));
    EXPECT_FALSE(ledger.holds("999.onion"));
    // Forgotten long ago, and so taken to be held, as one from an earlier run.
    EXPECT_TRUE(ledger.holds("0.onion"));
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
