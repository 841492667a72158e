#include "zolvcore/ipc/socket_diag.hpp"

#include <netinet/in.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/support.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

namespace {

SocketAddress address(const std::string& ip, std::uint16_t port) {
    return *SocketAddress::of(ip, port);
}

/// An IPv4 listener on the loopback address, and a client of it from an IPv4 socket or an IPv6 one that speaks IPv4.
struct Connection {
    UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd client;
    SocketAddress endpoint;
    /// The client's end, as the listener sees it.
    SocketAddress peer;

    explicit Connection(int family) : client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const auto any_port = address("127.0.0.1", 0);
        EXPECT_EQ(::bind(listener.get(), any_port.get(), any_port.size), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        EXPECT_EQ(::getsockname(listener.get(), endpoint.get(), &endpoint.size), 0);
        const auto to = family == AF_INET ? endpoint : address("::ffff:127.0.0.1", endpoint.port());
        EXPECT_EQ(::connect(client.get(), to.get(), to.size), 0);
        accepted = UniqueFd{::accept4(listener.get(), peer.get(), &peer.size, SOCK_CLOEXEC)};
    }

    TcpSocketEntry entry() const {
        struct stat status{};
        EXPECT_EQ(::fstat(client.get(), &status), 0);
        return {.inode = status.st_ino, .creator = static_cast<std::uint32_t>(::geteuid())};
    }

private:
    UniqueFd accepted;
};

constexpr std::string_view header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

}  // namespace

TEST(SocketDiag, AClientOnAnIpv6SocketThatSpeaksIpv4IsFoundAsAnIpv4One) {
    for (const int family : {AF_INET, AF_INET6}) {
        const Connection connection{family};
        EXPECT_EQ(ask_socket_diagnostics(connection.peer, connection.endpoint), connection.entry()) << family;
        EXPECT_EQ(find_tcp_socket(connection.peer, connection.endpoint), connection.entry()) << family;
        const auto elsewhere = address("127.0.0.2", connection.peer.port());
        EXPECT_EQ(ask_socket_diagnostics(elsewhere, connection.endpoint), std::nullopt) << family;
    }
}

TEST(SocketDiag, TheTablesGiveOnlyTheEstablishedSocketWithBothEnds) {
    const auto client = address("127.0.0.1", 54321);
    const auto endpoint = address("127.0.0.1", 11037);
    const std::string tcp =
        std::string{header} +
        // Listening on the client's port elsewhere, then the right ends in TIME-WAIT, then too short.
        "   0: 0100007F:D431 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11 1\n"
        "   1: 0100007F:D431 0100007F:2B1D 06 00000000:00000000 00:00000000 00000000     0 0 0 1\n"
        "   2: 0100007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  1000 0\n"
        // Another client of the same port number, from another loopback address.
        "   3: 0200007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  1001 0 12 1\n"
        "   4: 0100007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  1002 0 13 1\n";
    EXPECT_EQ(find_in_socket_tables(tcp, "", client, endpoint), (TcpSocketEntry{.inode = 13, .creator = 1002}));

    const std::string tcp6 =
        std::string{header} +
        // A plain IPv6 socket that happens to end in the same words, then the one that speaks IPv4.
        "   0: 0000000000000001FFFF00000100007F:D431 0000000000000000FFFF00000100007F:2B1D 01 0:0 0:0 0 1003 0 14 1\n"
        "   1: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:2B1D 01 0:0 0:0 0 1004 0 15 1\n";
    EXPECT_EQ(find_in_socket_tables(std::string{header}, tcp6, client, endpoint),
              (TcpSocketEntry{.inode = 15, .creator = 1004}));

    for (const auto& [local, remote] :
         {std::pair{endpoint, client}, std::pair{address("127.0.0.1", 54322), endpoint}}) {
        EXPECT_EQ(find_in_socket_tables(tcp, tcp6, local, remote), std::nullopt) << local.to_string();
    }
    const std::string broken =
        std::string{header} +
        "   0: 0100007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  x 0 16 1\n"
        "   1: 0100007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  1 0 17 1\n";
    EXPECT_EQ(find_in_socket_tables(broken, "", client, endpoint), std::nullopt);
}

TEST(SocketDiag, WithoutTheKernelsDiagnosticsTheTablesAreReadAndThatIsLoggedOnce) {
    const support::LogCapture log;
    int asked = 0;
    TcpSocketFinder finder{[&](const SocketAddress&, const SocketAddress&) -> Result<std::optional<TcpSocketEntry>> {
        ++asked;
        return fail(Error{"ENOENT", no_socket_diagnostics});
    }};

    for (const int family : {AF_INET, AF_INET6, AF_INET}) {
        const Connection connection{family};
        EXPECT_EQ(finder.find(connection.peer, connection.endpoint), connection.entry()) << family;
        EXPECT_EQ(finder.find(connection.endpoint, connection.endpoint), std::nullopt) << family;
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log.count("The kernel cannot answer TCP socket diagnostics: ENOENT. Clients' sockets are looked up in "
                        "/proc/net/tcp and /proc/net/tcp6 from now on."),
              1);

    // Any other failure is the answer's own, and the kernel is asked again next time.
    TcpSocketFinder failing{[&](const SocketAddress&, const SocketAddress&) -> Result<std::optional<TcpSocketEntry>> {
        ++asked;
        return fail("Socket diagnostics too large");
    }};
    const Connection connection{AF_INET};
    for (int time = 0; time < 2; ++time) EXPECT_FALSE(failing.find(connection.peer, connection.endpoint));
    EXPECT_EQ(asked, 3);
}

TEST(SocketDiag, TheTablesAreReadOneAtATimeAndEachReadingAnswersEveryLookupThatWaitedForIt) {
    const auto endpoint = address("127.0.0.1", 11037);
    const auto client = [](std::uint16_t port) { return address("127.0.0.1", port); };
    // Three clients in tcp, one in tcp6 on a socket that speaks IPv4; the port of 54325 has none.
    const std::string tcp = std::string{header} +
                            "   0: 0100007F:D431 0100007F:2B1D 01 0:0 0:0 0 1001 0 11 1\n"
                            "   1: 0100007F:D432 0100007F:2B1D 01 0:0 0:0 0 1002 0 12 1\n"
                            "   2: 0100007F:D433 0100007F:2B1D 01 0:0 0:0 0 1003 0 13 1";
    const std::string tcp6 =
        std::string{header} +
        "   0: 0000000000000000FFFF00000100007F:D434 0000000000000000FFFF00000100007F:2B1D 01 0:0 0:0 0 1004 0 14 1\n";

    std::mutex mutex;
    std::condition_variable changed;
    bool first_may_end = false;
    std::map<std::string, int> reads;
    TcpSocketFinder finder{[](const SocketAddress&, const SocketAddress&) -> Result<std::optional<TcpSocketEntry>> {
                               return fail(Error{"ENOENT", no_socket_diagnostics});
                           },
                           [&](const Path& path) -> Result<std::string> {
                               std::unique_lock lock{mutex};
                               const int reading = ++reads[path.string()];
                               if (path.string() != "/proc/net/tcp") return tcp6;
                               // The first reading lasts until every other lookup waits.
                               if (reading == 1) changed.wait(lock, [&] { return first_may_end; });
                               return tcp;
                           }};

    std::map<std::uint16_t, Result<std::optional<TcpSocketEntry>>> found;
    std::mutex found_mutex;
    const auto look_up = [&](std::uint16_t port) {
        auto answer = finder.find(client(port), endpoint);
        const std::lock_guard lock{found_mutex};
        found.emplace(port, std::move(answer));
    };
    std::vector<std::thread> lookups;
    lookups.emplace_back(look_up, 54321);
    while ([&] {
        const std::lock_guard lock{mutex};
        return reads["/proc/net/tcp"];
    }() == 0)
        std::this_thread::yield();
    for (const int port : {54322, 54323, 54324, 54325, 54322})
        lookups.emplace_back(look_up, static_cast<std::uint16_t>(port));
    std::this_thread::sleep_for(200ms);
    {
        const std::lock_guard lock{mutex};
        first_may_end = true;
    }
    changed.notify_all();
    for (auto& lookup : lookups) lookup.join();

    EXPECT_EQ(found.at(54321), (TcpSocketEntry{.inode = 11, .creator = 1001}));
    EXPECT_EQ(found.at(54322), (TcpSocketEntry{.inode = 12, .creator = 1002}));
    EXPECT_EQ(found.at(54323), (TcpSocketEntry{.inode = 13, .creator = 1003}));
    EXPECT_EQ(found.at(54324), (TcpSocketEntry{.inode = 14, .creator = 1004}));
    EXPECT_EQ(found.at(54325), std::nullopt);
    // The first reading found its client in tcp, and the second answered all five others, with tcp6 for two of them.
    EXPECT_EQ(reads["/proc/net/tcp"], 2);
    EXPECT_EQ(reads["/proc/net/tcp6"], 1);

    // A table that cannot be read fails every lookup that waited for it, and the next one reads again.
    int failures = 0;
    TcpSocketFinder unreadable{[](const SocketAddress&, const SocketAddress&) -> Result<std::optional<TcpSocketEntry>> {
                                   return fail(Error{"ENOENT", no_socket_diagnostics});
                               },
                               [&](const Path&) -> Result<std::string> {
                                   ++failures;
                                   return fail("Permission denied");
                               }};
    for (int time = 0; time < 2; ++time) EXPECT_FALSE(unreadable.find(client(54321), endpoint));
    EXPECT_EQ(failures, 2);
}
