#include "zolvcore/ipc/peer_user.hpp"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/unique_fd.hpp"
#include "support/support.hpp"
#include "zolvcore/ipc/socket_diag.hpp"

using namespace zolvcore;
using namespace zolvcore::ipc;

namespace {

SocketAddress local_end(const UniqueFd& socket) {
    SocketAddress address;
    EXPECT_EQ(::getsockname(socket.get(), address.get(), &address.size), 0);
    return address;
}

std::uint64_t inode_of(const UniqueFd& socket) {
    struct stat status{};
    EXPECT_EQ(::fstat(socket.get(), &status), 0);
    return status.st_ino;
}

/// A client connected to a listener on the loopback address, and the listener's end of it.
struct Connection {
    UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd accepted;
    SocketAddress endpoint;

    Connection() {
        const auto any_port = *SocketAddress::of("127.0.0.1", 0);
        EXPECT_EQ(::bind(listener.get(), any_port.get(), any_port.size), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        endpoint = local_end(listener);
        EXPECT_EQ(::connect(client.get(), endpoint.get(), endpoint.size), 0);
        accepted = UniqueFd{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    }
};

/// Runs `look_up` while a child process holds this process's descriptors too.
OsUser while_a_child_holds_them(const std::function<OsUser()>& look_up) {
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    const UniqueFd until_closed{pipe_ends[0]};
    UniqueFd release{pipe_ends[1]};
    const pid_t child = ::fork();
    if (child == 0) {
        char ignored = 0;
        ::close(pipe_ends[1]);
        std::ignore = ::read(pipe_ends[0], &ignored, 1);
        ::_exit(0);
    }
    OsUser found = look_up();
    release = UniqueFd{};
    ::waitpid(child, nullptr, 0);
    return found;
}

}  // namespace

TEST(PeerUser, TheKernelNamesOnlyTheEstablishedSocketWithBothEnds) {
    Connection connection;
    const SocketAddress client = local_end(connection.client);
    const auto creator = static_cast<std::uint32_t>(::geteuid());

    EXPECT_EQ(ask_socket_diagnostics(client, connection.endpoint),
              (TcpSocketEntry{.inode = inode_of(connection.client), .creator = creator}));
    EXPECT_EQ(ask_socket_diagnostics(connection.endpoint, client),
              (TcpSocketEntry{.inode = inode_of(connection.accepted), .creator = creator}));

    const auto same_port_elsewhere = *SocketAddress::of("127.0.0.2", client.port());
    const auto nowhere = *SocketAddress::of("127.0.0.1", 1);
    // The last is the listener's own address, which the kernel would otherwise answer with.
    for (const auto& [local, remote] : {std::pair{same_port_elsewhere, connection.endpoint}, std::pair{client, nowhere},
                                        std::pair{connection.endpoint, nowhere}}) {
        EXPECT_EQ(ask_socket_diagnostics(local, remote), std::nullopt)
            << local.to_string() << " " << remote.to_string();
    }

    connection.client = UniqueFd{};
    EXPECT_EQ(ask_socket_diagnostics(client, connection.endpoint), std::nullopt);
}

TEST(PeerUser, TheCreatorCountsOnlyWhileAnotherProcessOfTheirsHoldsTheSocket) {
    const Connection connection;
    const SocketAddress client = local_end(connection.client);
    const OsUser creator = find_user_name(read_file("/etc/passwd").value_or(""), ::geteuid());
    ASSERT_TRUE(creator);

    const auto socket = ask_socket_diagnostics(client, connection.endpoint);
    ASSERT_TRUE(socket && *socket);

    EXPECT_EQ(while_a_child_holds_them([&] { return find_holding_user(**socket); }), creator);
    // The agent's own descriptors are never searched: they are the server's ends.
    EXPECT_EQ(find_holding_user(**socket), std::nullopt);
}

TEST(PeerUser, AProcessOfTheCreatorIsFoundWhetherItActsAsTheCreatorOrAsRoot) {
    constexpr std::uint32_t nobody = 65534;
    const OsUser name = find_user_name(read_file("/etc/passwd").value_or(""), nobody);
    ASSERT_TRUE(name);
    // A program that is set-user-id root, run by the creator, has the creator as its real user, and its folder is
    // root's.
    for (const bool acts_as_root : {false, true}) {
        const UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        const auto any_port = *SocketAddress::of("127.0.0.1", 0);
        ASSERT_EQ(::bind(listener.get(), any_port.get(), any_port.size), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        const SocketAddress endpoint = local_end(listener);
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            const bool connected = ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, 0) == 0 &&
                                   ::connect(::socket(AF_INET, SOCK_STREAM, 0), endpoint.get(), endpoint.size) == 0 &&
                                   (!acts_as_root || ::setresuid(-1, 0, -1) == 0);
            const char said = connected ? '!' : '?';
            char ignored = 0;
            std::ignore = ::write(ready[1], &said, 1);
            std::ignore = ::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        const UniqueFd until_ready{ready[0]};
        UniqueFd until_released{release[1]};
        char said = 0;
        ASSERT_EQ(::read(until_ready.get(), &said, 1), 1);
        ASSERT_EQ(said, '!');
        SocketAddress client;
        const UniqueFd accepted{::accept4(listener.get(), client.get(), &client.size, SOCK_CLOEXEC)};
        struct stat folder{};
        ASSERT_EQ(::stat(fmt::format("/proc/{}", child).c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, acts_as_root ? 0U : nobody);

        const auto socket = ask_socket_diagnostics(client, endpoint);
        ASSERT_TRUE(socket && *socket);
        EXPECT_EQ((*socket)->creator, nobody);
        EXPECT_EQ(find_holding_user(**socket), name) << acts_as_root;
        until_released = UniqueFd{};
        ::waitpid(child, nullptr, 0);
    }
}

TEST(PeerUser, TheFirstSoundLineWithTheIdGivesTheName) {
    const std::string passwd =
        "short:x:7\nbroken:x:7::\nwrapped:x:4294967303:1\nalice:x:7:1::/:\r\nalias:x:7:1\nbob:x:8:1\n";
    EXPECT_EQ(find_user_name(passwd, 7), "alice");
    EXPECT_EQ(find_user_name(passwd, 1), std::nullopt);
    EXPECT_EQ(user_names(passwd), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(user_names("\xff:x:9:1\nlater:x:9:1\n"), std::vector<std::string>{});
}
