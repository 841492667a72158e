#include "zolvcore/ipc/socket_diag.hpp"

#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/race.hpp"
#include "base/net/departures.hpp"
#include "base/text.hpp"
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

    /// The listener's end of the connection.
    int accepted_end() const { return accepted.get(); }

    /// The client goes: by a reset, or by an ordinary close.
    void leave(bool resetting) {
        const linger at_once{.l_onoff = 1, .l_linger = 0};
        if (resetting) EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
        client = UniqueFd{};
    }

private:
    UniqueFd accepted;
};

constexpr std::string_view header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

}  // namespace

ASYNC_TEST(SocketDiag, AClientOnAnIpv6SocketThatSpeaksIpv4IsFoundAsAnIpv4One) {
    for (const int family : {AF_INET, AF_INET6}) {
        const Connection connection{family};
        EXPECT_EQ(ask_socket_diagnostics(connection.peer, connection.endpoint), connection.entry()) << family;
        EXPECT_EQ(co_await find_tcp_socket(connection.peer, connection.endpoint), connection.entry()) << family;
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

namespace {

using Answer = Result<std::optional<TcpSocketEntry>>;

TcpSocketFinder::Ask failing_with(Error error, int& asked) {
    return [error = std::move(error), &asked](const SocketAddress&, const SocketAddress&) -> Answer {
        ++asked;
        return fail(error);
    };
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& thread : std::filesystem::directory_iterator{"/proc/self/task"}) ++count;
    return count;
}

/// Rows of another client of the endpoint, as long as `size`, about; then the rows given.
std::string table(std::size_t size, const std::vector<std::string>& ends) {
    constexpr std::string_view other =
        "     0: 0200007F:D431 0100007F:2B1D 01 00000000:00000000 00:00000000 00000000  1000 0 99 1\n";
    std::string text{header};
    text.reserve(size + other.size());
    while (text.size() < size) text += other;
    for (const auto& row : ends) text += row;
    return text;
}

}  // namespace

namespace {

constexpr std::string_view switched =
    "Clients' sockets are looked up in /proc/net/tcp and /proc/net/tcp6 until they "
    "answer again.";
constexpr std::string_view returned = "The kernel's TCP socket diagnostics answer again";

/// The kernel's own answers, unless `failure` is set: then it fails with that.
TcpSocketFinder::Ask failing_while(const std::optional<Error>& failure, int& asked) {
    return [&failure, &asked](const SocketAddress& local, const SocketAddress& remote) -> Answer {
        ++asked;
        if (failure) return fail(*failure);
        return ask_socket_diagnostics(local, remote);
    };
}

}  // namespace

ASYNC_TEST(SocketDiag, AFailureThatMayLastSendsEveryLookupToTheTablesForAPauseAndEachSwitchIsLoggedOnce) {
    // Long enough for six readings of the tables on a loaded machine.
    constexpr auto pause = 1s;
    const std::vector<Error> failures = {
        Error{"Protocol not supported", no_socket_diagnostics},
        Error{"Permission denied", std::make_error_code(std::errc::permission_denied)},
        Error{"Operation not permitted", std::make_error_code(std::errc::operation_not_permitted)},
        Error{"Resource temporarily unavailable", std::make_error_code(std::errc::resource_unavailable_try_again)},
        Error{"Socket diagnostics too large"},
    };
    for (const Error& failure : failures) {
        const support::LogCapture log;
        int asked = 0;
        int asked_at_once = 0;
        std::optional<Error> failing = failure;
        TcpSocketFinder finder{failing_while(failing, asked), read_rows,
                               [&](const SocketAddress& local, const SocketAddress& remote) {
                                   ++asked_at_once;
                                   return failing ? std::nullopt : ask_socket_diagnostics_at_once(local, remote);
                               },
                               pause};
        // Found in the kernel's own tables, IPv4 and IPv6 alike; the kernel is asked once until the pause has passed.
        for (const int family : {AF_INET, AF_INET6, AF_INET}) {
            const Connection connection{family};
            EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry()) << failure.text;
            EXPECT_EQ(co_await finder.find(connection.endpoint, connection.endpoint), std::nullopt) << failure.text;
        }
        EXPECT_EQ(asked, 1) << failure.text;
        EXPECT_EQ(asked_at_once, 1) << failure.text;

        // After the pause, a kernel that still fails is asked again and is not logged again; then one that answers at
        // once is taken at once, and said to be back.
        const Connection connection{AF_INET};
        co_await sleep_for(pause + 50ms);
        EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry()) << failure.text;
        EXPECT_EQ(asked, 2) << failure.text;
        failing.reset();
        co_await sleep_for(pause + 50ms);
        EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry()) << failure.text;
        EXPECT_EQ(std::pair(asked, asked_at_once), std::pair(2, 3)) << failure.text;
        EXPECT_EQ(co_await finder.find(connection.peer, connection.peer), std::nullopt) << failure.text;
        EXPECT_EQ(asked, 3) << failure.text;

        EXPECT_EQ(log.count(fmt::format("The kernel's TCP socket diagnostics cannot be used: {}. {}", failure.text,
                                        switched)),
                  1)
            << log.text();
        EXPECT_EQ(log.count(returned), 1) << log.text();
        // Another switch is logged again.
        failing = failure;
        EXPECT_EQ(co_await finder.find(connection.peer, connection.peer), std::nullopt) << failure.text;
        EXPECT_EQ(log.count(switched), 2) << log.text();
    }

    // No such socket is an answer: the kernel is asked again next time, and the tables are never read.
    const support::LogCapture log;
    int asked = 0;
    int read = 0;
    TcpSocketFinder answering{[&](const SocketAddress&, const SocketAddress&) -> Answer {
                                  ++asked;
                                  return std::nullopt;
                              },
                              [&](const Path&, const auto&) -> Result<> {
                                  ++read;
                                  return ok;
                              }};
    const Connection connection{AF_INET};
    for (int time = 0; time < 2; ++time)
        EXPECT_EQ(co_await answering.find(connection.peer, connection.endpoint), std::nullopt);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(read, 0);
    EXPECT_FALSE(log.contains("cannot be used"));
}

ASYNC_TEST(SocketDiag, ADescriptorOrMemoryShortSendsThatOneLookupToTheTablesAndTheNextAsksTheKernelAgain) {
    for (const auto cause : {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                             std::errc::no_buffer_space, std::errc::not_enough_memory}) {
        const support::LogCapture log;
        int asked = 0;
        int read = 0;
        std::optional<Error> failing = Error{"Short", std::make_error_code(cause)};
        TcpSocketFinder finder{failing_while(failing, asked),
                               [&](const Path& path, const std::function<bool(std::string_view)>& row) {
                                   ++read;
                                   return read_rows(path, row);
                               }};
        const Connection connection{AF_INET};
        EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry());
        EXPECT_GE(read, 1);
        const int reads_while_short = read;
        failing.reset();
        for (int time = 0; time < 2; ++time) {
            EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry());
        }
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(read, reads_while_short);
        EXPECT_FALSE(log.contains("cannot be used")) << log.text();
    }
}

ASYNC_TEST(SocketDiag, AClientThatHasGoneBeforeItsLookupHasNoEntryWithoutTheSlowerWays) {
    for (const bool resetting : {true, false}) {
        int asked = 0;
        int read = 0;
        TcpSocketFinder finder{
            [&](const SocketAddress&, const SocketAddress&) -> Answer {
                ++asked;
                return std::nullopt;
            },
            [&](const Path&, const auto&) -> Result<> {
                ++read;
                return ok;
            },
            [](const SocketAddress&, const SocketAddress&) -> std::optional<TcpSocketEntry> { return std::nullopt; }};
        Connection connection{AF_INET};
        connection.leave(resetting);
        CO_ASSERT(co_await support::eventually([&] { return has_departed(connection.accepted_end()); }));
        EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint, connection.accepted_end()), std::nullopt);
        EXPECT_EQ(std::pair(asked, read), std::pair(0, 0)) << resetting;
    }
}

ASYNC_TEST(SocketDiag, AnAnswerThatTheKernelGivesAtOnceIsTakenOnTheCallersStrandForAsLongAsTheDiagnosticsServe) {
    const support::LogCapture log;
    int asked = 0;
    int asked_at_once = 0;
    TcpSocketFinder finder{failing_with(Error{"Protocol not supported", no_socket_diagnostics}, asked), read_rows,
                           [&](const SocketAddress& local, const SocketAddress& remote) {
                               ++asked_at_once;
                               return ask_socket_diagnostics_at_once(local, remote);
                           }};
    const Connection connection{AF_INET};
    EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry());
    EXPECT_EQ(asked, 0);
    // No such socket is for the blocking request to tell, which fails here: until a pause has passed, only the tables
    // answer.
    EXPECT_EQ(co_await finder.find(connection.endpoint, connection.endpoint), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(co_await finder.find(connection.peer, connection.endpoint), connection.entry());
    EXPECT_EQ(asked_at_once, 2);
    EXPECT_EQ(asked, 1);
}

ASYNC_TEST(SocketDiag, TheTablesAreReadOneAtATimeAndEachReadingAnswersEveryLookupThatWaitedForItWithoutAThreadEach) {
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
    int asked = 0;
    TcpSocketFinder finder{failing_with(Error{"Protocol not supported", no_socket_diagnostics}, asked),
                           [&](const Path& path, const std::function<bool(std::string_view)>& row) -> Result<> {
                               std::unique_lock lock{mutex};
                               const int reading = ++reads[path.string()];
                               // The first reading lasts until every other lookup waits.
                               if (path.string() == "/proc/net/tcp" && reading == 1) {
                                   changed.wait(lock, [&] { return first_may_end; });
                               }
                               lock.unlock();
                               for (const auto line : lines(path.string() == "/proc/net/tcp" ? tcp : tcp6)) {
                                   if (!row(line)) break;
                               }
                               return ok;
                           },
                           TcpSocketFinder::AskAtOnce{}, 24h};
    const auto reads_of = [&](const std::string& path) {
        const std::lock_guard lock{mutex};
        return reads[path];
    };

    using Entries = std::vector<std::optional<TcpSocketEntry>>;
    std::map<std::uint16_t, Entries> found;
    const auto look_up = [&](std::uint16_t port) -> Task<> {
        const auto answer = co_await finder.find(client(port), endpoint);
        EXPECT_TRUE(answer) << port;
        found[port].push_back(answer.value_or(std::nullopt));
    };
    // Many lookups of the same few clients, who all wait for the one reading under way.
    constexpr int waiting = 200;
    std::size_t threads_while_waiting = 0;
    const auto meanwhile = [&]() -> Task<> {
        CO_ASSERT(co_await support::eventually([&] { return reads_of("/proc/net/tcp") == 1; }));
        const std::size_t threads_before = threads_of_this_process();
        std::vector<Task<>> lookups;
        for (int lookup = 0; lookup < waiting; ++lookup) {
            lookups.push_back(look_up(static_cast<std::uint16_t>(54322 + lookup % 4)));
        }
        const auto release = [&]() -> Task<> {
            co_await sleep_for(200ms);
            threads_while_waiting = threads_of_this_process() - threads_before;
            {
                const std::lock_guard lock{mutex};
                first_may_end = true;
            }
            changed.notify_all();
        };
        lookups.push_back(release());
        co_await join_all(std::move(lookups));
    };
    std::vector<Task<>> both;
    both.push_back(look_up(54321));
    both.push_back(meanwhile());
    co_await join_all(std::move(both));

    EXPECT_EQ(found.at(54321), (Entries{TcpSocketEntry{.inode = 11, .creator = 1001}}));
    const std::vector<std::pair<std::uint16_t, std::optional<TcpSocketEntry>>> expected = {
        {54322, TcpSocketEntry{.inode = 12, .creator = 1002}},
        {54323, TcpSocketEntry{.inode = 13, .creator = 1003}},
        {54324, TcpSocketEntry{.inode = 14, .creator = 1004}},
        {54325, std::nullopt},
    };
    for (const auto& [port, answer] : expected) {
        EXPECT_EQ(found.at(port), (Entries(waiting / 4, answer))) << port;
    }
    // The first reading found its client in tcp, and the second answered all the others, with tcp6 for those that tcp
    // did not; the diagnostics were asked once. None of the waiting lookups held a thread.
    EXPECT_EQ(reads_of("/proc/net/tcp"), 2);
    EXPECT_EQ(reads_of("/proc/net/tcp6"), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_LE(threads_while_waiting, 2U);

    // A table that cannot be read fails every lookup that waited for it, and the next one reads again.
    int failures = 0;
    TcpSocketFinder unreadable{failing_with(Error{"Protocol not supported", no_socket_diagnostics}, asked),
                               [&](const Path&, const auto&) -> Result<> {
                                   ++failures;
                                   return fail("Permission denied");
                               }};
    for (int time = 0; time < 2; ++time) EXPECT_FALSE(co_await unreadable.find(client(54321), endpoint));
    EXPECT_EQ(failures, 2);
}

ASYNC_TEST(SocketDiag, TheTablesAreReadRowByRowWhateverTheirSize) {
    const support::TemporaryFolder folder;
    const auto endpoint = address("127.0.0.1", 11037);
    const std::string found_row = "999999: 0100007F:D431 0100007F:2B1D 01 0:0 0:0 0 1001 0 11 1\n";
    // Longer than any row, so passed over, though it would match.
    const std::string long_row =
        "     0: 0100007F:D432 0100007F:2B1D 01 0:0 0:0 0 1002 0 12 1" + std::string(5000, ' ') + "\n";
    // Past the largest file that is read whole, with a last row that has no line feed.
    const Path tcp = folder.write(
        "tcp", table((std::size_t{64} << 20) + 100,
                     {long_row, found_row, "     1: 0100007F:D433 0100007F:2B1D 01 0:0 0:0 0 1003 0 13 1"}));
    const Path tcp6 = folder.write("tcp6", header);

    int asked = 0;
    TcpSocketFinder finder{failing_with(Error{"Protocol not supported", no_socket_diagnostics}, asked),
                           [&](const Path& path, const std::function<bool(std::string_view)>& row) {
                               return read_rows(path.string() == "/proc/net/tcp" ? tcp : tcp6, row);
                           }};
    // One reading answers the three.
    std::map<std::uint16_t, std::optional<TcpSocketEntry>> found;
    const auto look_up = [&](std::uint16_t port) -> Task<> {
        found[port] = (co_await finder.find(address("127.0.0.1", port), endpoint)).value_or(TcpSocketEntry{});
    };
    std::vector<Task<>> lookups;
    for (const int port : {54321, 54322, 54323}) lookups.push_back(look_up(static_cast<std::uint16_t>(port)));
    co_await join_all(std::move(lookups));
    EXPECT_EQ(found, (std::map<std::uint16_t, std::optional<TcpSocketEntry>>{
                         {54321, TcpSocketEntry{.inode = 11, .creator = 1001}},
                         {54322, std::nullopt},
                         {54323, TcpSocketEntry{.inode = 13, .creator = 1003}},
                     }));

    // Rows as they were written, wherever the reads cut them; the reading stops when asked to.
    const std::string text = table(200'000, {long_row, found_row, "after"});
    const Path small = folder.write("small", text);
    const std::string_view through_found{text.data(), text.find(found_row) + found_row.size()};
    // All but the long one.
    const auto rows_through_found = static_cast<std::size_t>(std::ranges::count(through_found, '\n')) - 1;
    std::size_t rows = 0;
    std::size_t longest = 0;
    std::string last;
    EXPECT_TRUE(read_rows(small, [&](std::string_view row) {
        ++rows;
        longest = std::max(longest, row.size());
        last = row;
        return !row.starts_with("999999:");
    }));
    EXPECT_EQ(longest, header.size() - 1);
    EXPECT_EQ(rows, rows_through_found);
    EXPECT_EQ(last, found_row.substr(0, found_row.size() - 1));
    EXPECT_FALSE(read_rows(folder / "missing", [](std::string_view) { return true; }));
}

namespace {

/// The row of an established client of the endpoint of these tests, from the port given.
std::string row_of(std::uint16_t port, int inode) {
    return fmt::format("   0: 0100007F:{:04X} 0100007F:2B1D 01 0:0 0:0 0 1000 0 {} 1", port, inode);
}

/// A /proc/net/tcp of `size` rows of another client, with the rows given at their places, and an empty tcp6. Counts
/// the rows that each reading of tcp handed over, and the readings of tcp6. `before_row` is called, without the lock,
/// before each row with the reading's number, from 1, and the row's.
struct FakeTables {
    std::size_t size = 0;
    std::map<std::size_t, std::string> placed;
    std::function<void(std::size_t, std::size_t)> before_row = [](std::size_t, std::size_t) {};

    std::mutex mutex;
    std::vector<std::size_t> handed;
    int tcp6_readings = 0;

    Result<> read(const Path& path, const std::function<bool(std::string_view)>& row) {
        constexpr std::string_view other = "   0: 0200007F:D431 0100007F:2B1D 01 0:0 0:0 0 1000 0 99 1";
        std::unique_lock lock{mutex};
        if (path.string() != "/proc/net/tcp") {
            ++tcp6_readings;
            return ok;
        }
        handed.push_back(0);
        const std::size_t reading = handed.size();
        for (std::size_t i = 0; i < size; ++i) {
            lock.unlock();
            before_row(reading, i);
            lock.lock();
            ++handed.back();
            const auto found = placed.find(i);
            lock.unlock();
            const bool go_on = row(found == placed.end() ? other : std::string_view{found->second});
            lock.lock();
            if (!go_on) break;
        }
        return ok;
    }

    std::vector<std::size_t> handed_so_far() {
        const std::lock_guard lock{mutex};
        return handed;
    }
};

/// A finder of `tables` that has found the diagnostics missing already, as it does at its first lookup.
Task<std::unique_ptr<TcpSocketFinder>> finder_of(FakeTables& tables) {
    static int asked = 0;
    auto finder = std::make_unique<TcpSocketFinder>(
        failing_with(Error{"Protocol not supported", no_socket_diagnostics}, asked),
        [&tables](const Path& path, const std::function<bool(std::string_view)>& row) {
            return tables.read(path, row);
        },
        TcpSocketFinder::AskAtOnce{}, 24h);
    const std::size_t size = std::exchange(tables.size, 0);
    EXPECT_EQ(co_await finder->find(address("127.0.0.1", 1), address("127.0.0.1", 11037)), std::nullopt);
    tables.size = size;
    tables.handed.clear();
    tables.tcp6_readings = 0;
    co_return finder;
}

}  // namespace

ASYNC_TEST(SocketDiag, ALookupWhoseClientHasGoneLeavesTheReadingAtOnceAndTheReadingEndsWithTheLastLookupLeft) {
    // The client resets its connection, or closes it; or the caller stops waiting, its client still there.
    enum class Leaving : std::uint8_t { by_reset, by_close, by_the_callers_end };
    for (const Leaving how : {Leaving::by_reset, Leaving::by_close, Leaving::by_the_callers_end}) {
        const auto case_name = static_cast<int>(how);
        Connection leaving{AF_INET};
        // The other lookup's client is in the table, far down; the one who leaves is not.
        constexpr std::size_t found_at = 100'000;
        FakeTables tables{.size = 1'000'000, .placed = {{found_at, row_of(54322, 22)}}};
        tables.before_row = [](std::size_t, std::size_t row) {
            if (row % 200 == 0) std::this_thread::sleep_for(1ms);
        };
        const auto finder = co_await finder_of(tables);

        const auto have_read_a_little = [&] {
            const auto handed = tables.handed_so_far();
            return !handed.empty() && handed[0] >= 1000;
        };
        std::size_t handed_when_left = 0;
        const auto stay = [&]() -> Task<> {
            EXPECT_EQ(co_await finder->find(address("127.0.0.1", 54322), address("127.0.0.1", 11037)),
                      (TcpSocketEntry{.inode = 22, .creator = 1000}));
        };
        const auto read_a_little = [&]() -> Task<> { CO_ASSERT(co_await support::eventually(have_read_a_little)); };
        const auto look_up_leaving = [&]() -> Task<> {
            auto lookup = finder->find(leaving.peer, leaving.endpoint, leaving.accepted_end());
            if (how == Leaving::by_the_callers_end) {
                EXPECT_EQ((co_await race(std::move(lookup), read_a_little())).index(), 1U);
            } else {
                EXPECT_EQ(co_await std::move(lookup), std::nullopt) << case_name;
            }
            handed_when_left = tables.handed_so_far().at(0);
        };
        const auto leave = [&]() -> Task<> {
            co_await read_a_little();
            if (how != Leaving::by_the_callers_end) leaving.leave(how == Leaving::by_reset);
        };
        std::vector<Task<>> tasks;
        tasks.push_back(stay());
        tasks.push_back(look_up_leaving());
        tasks.push_back(leave());
        co_await join_all(std::move(tasks));

        EXPECT_LT(handed_when_left, found_at) << case_name;
        // Once the other lookup had its row, no lookup was left to read on for.
        EXPECT_EQ(tables.handed_so_far(), std::vector<std::size_t>{found_at + 1}) << case_name;
        EXPECT_EQ(tables.tcp6_readings, 0) << case_name;
    }
}

ASYNC_TEST(SocketDiag, ALookupJoinsTheReadingUnderWayAndGoesOnIntoTheNextOnlyUntilItHasBeenThroughEveryRow) {
    const auto client = [](std::uint16_t port) { return address("127.0.0.1", port); };
    const auto endpoint = client(11037);
    const TcpSocketEntry early{.inode = 22, .creator = 1000};
    const TcpSocketEntry late{.inode = 23, .creator = 1000};
    // Newcomers come when the first reading is half through: one whose row it has passed already, one whose row is
    // still to come, and perhaps one that has no row at all.
    for (const bool with_one_absent : {false, true}) {
        FakeTables tables{.size = 1000, .placed = {{300, row_of(54322, 22)}, {700, row_of(54323, 23)}}};
        std::mutex mutex;
        std::condition_variable changed;
        bool newcomers_wait = false;
        tables.before_row = [&](std::size_t reading, std::size_t row) {
            if (reading != 1 || row != 500) return;
            std::unique_lock lock{mutex};
            changed.wait(lock, [&] { return newcomers_wait; });
            lock.unlock();
            // Past the time between two looks for newcomers.
            std::this_thread::sleep_for(20ms);
        };
        const auto finder = co_await finder_of(tables);

        const auto look_up = [&](std::uint16_t port, std::optional<TcpSocketEntry> expected) -> Task<> {
            const auto found = co_await finder->find(client(port), endpoint);
            EXPECT_EQ(found.value_or(TcpSocketEntry{}), expected) << port << " " << with_one_absent;
        };
        const auto let_the_first_reading_on = [&]() -> Task<> {
            co_await sleep_for(100ms);
            {
                const std::lock_guard lock{mutex};
                newcomers_wait = true;
            }
            changed.notify_all();
        };
        const auto come_amid_it = [&]() -> Task<> {
            // Held before its row 500.
            CO_ASSERT(
                co_await support::eventually([&] { return tables.handed_so_far() == std::vector<std::size_t>{500}; }));
            std::vector<Task<>> newcomers;
            newcomers.push_back(look_up(54322, early));
            newcomers.push_back(look_up(54323, late));
            if (with_one_absent) newcomers.push_back(look_up(54324, std::nullopt));
            newcomers.push_back(let_the_first_reading_on());
            co_await join_all(std::move(newcomers));
        };
        std::vector<Task<>> tasks;
        // Its reading is under way when the newcomers come.
        tasks.push_back(look_up(54321, std::nullopt));
        tasks.push_back(come_amid_it());
        co_await join_all(std::move(tasks));

        // The second reading went only as far as the row of the one whose row the first had passed, unless one was
        // left that no row answers: that one went through the whole of the second.
        const std::vector<std::size_t> expected_rows{1000, with_one_absent ? 1000U : 301U};
        EXPECT_EQ(tables.handed_so_far(), expected_rows) << with_one_absent;
        EXPECT_EQ(tables.tcp6_readings, with_one_absent ? 2 : 1) << with_one_absent;
    }
}

namespace {

Task<> look_up_and_count(TcpSocketFinder& finder, std::uint16_t port, std::optional<TcpSocketEntry> expected,
                         std::atomic<int>& done) {
    const auto found = co_await finder.find(address("127.0.0.1", port), address("127.0.0.1", 11037));
    EXPECT_EQ(found.value_or(TcpSocketEntry{}), expected) << port;
    ++done;
}

}  // namespace

ASYNC_TEST(SocketDiag, LookupsFromManyStrandsAtOnceEachGetTheirOwnAnswer) {
    // Each connection's work may run on a strand of its own: the lookups come from many threads at once, while the
    // tables are read. Half of the clients have a row, far apart, and half have none.
    constexpr std::uint16_t first_port = 40'000;
    constexpr int strands = 8;
    constexpr int lookups_per_strand = 16;
    constexpr int lookups = strands * lookups_per_strand;
    FakeTables tables{.size = 4000};
    for (int i = 0; i < lookups; i += 2) {
        tables.placed[static_cast<std::size_t>(i) * 30] = row_of(static_cast<std::uint16_t>(first_port + i), 1000 + i);
    }
    tables.before_row = [](std::size_t, std::size_t row) {
        if (row % 100 == 0) std::this_thread::sleep_for(100us);
    };
    const auto finder = co_await finder_of(tables);

    for (int round = 0; round < 5; ++round) {
        std::atomic<int> done = 0;
        for (int strand = 0; strand < strands; ++strand) {
            const Executor executor = make_strand();
            for (int i = strand; i < lookups; i += strands) {
                const auto expected =
                    i % 2 == 0
                        ? std::optional{TcpSocketEntry{.inode = static_cast<std::uint64_t>(1000 + i), .creator = 1000}}
                        : std::nullopt;
                spawn(executor, look_up_and_count(*finder, static_cast<std::uint16_t>(first_port + i), expected, done));
            }
        }
        CO_ASSERT(co_await support::eventually([&] { return done == lookups; }));
    }
}
