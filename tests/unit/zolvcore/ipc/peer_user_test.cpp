#include "zolvcore/ipc/peer_user.hpp"

#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

TEST(PeerUser, OnlyTheEstablishedSocketBetweenTheTwoEndsCounts) {
    const auto client = *SocketAddress::of("127.0.0.1", 0xD431);
    const auto endpoint = *SocketAddress::of("127.0.0.1", 0x2B1D);
    const std::string others =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0200007F:D431 0100007F:2B1D 01 0:0 0:0 0 0 0 1\n"
        "   1: 0100007F:D431 0100007F:0050 01 0:0 0:0 0 0 0 2\n"
        "   2: 0100007F:D431 0100007F:2B1D 06 0:0 0:0 0 0 0 3\n"
        "   3: 0100007F:2B1D 0100007F:D431 01 0:0 0:0 0 0 0 4\n"
        "   4: 0100007F:D431 0100007F:2B1D 01 0:0 0:0 0 0 0\n";
    EXPECT_EQ(find_client_socket(others, client, endpoint), std::nullopt);
    EXPECT_EQ(
        find_client_socket(others + "   5: 0100007F:D431 0100007F:2B1D 01 0:0 0:0 0 1000 0 77 1\n", client, endpoint),
        (ClientSocket{.inode = 77, .creator = 1000}));
}

TEST(PeerUser, TheFirstSoundLineWithTheIdGivesTheName) {
    const std::string passwd = "short:x:7\nbroken:x:7::\nwrapped:x:4294967303:1\nalice:x:7:1::/:\r\nalias:x:7:1\n";
    EXPECT_EQ(find_user_name(passwd, 7), "alice");
    EXPECT_EQ(find_user_name(passwd, 1), std::nullopt);
}
