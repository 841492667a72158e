// Asks the kernel about one TCP socket, named by both of its ends, through its socket diagnostics over netlink.
//
// One request and one answer, whatever the number of sockets on the machine. Where the diagnostics cannot be had (a
// kernel built without them, a security policy that refuses their socket, or a descriptor short for a moment), the
// kernel's socket tables are read instead, which costs a read of every TCP socket on the machine: one reading at a
// time, which every lookup joins as it comes, and which stops as soon as no lookup is left that it could still answer.
// A client that has already gone is never looked for there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/net/address.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

struct TcpSocketEntry {
    std::uint64_t inode = 0;
    /// The user who created the socket, which stays the same wherever the socket is passed.
    std::uint32_t creator = 0;

    bool operator==(const TcpSocketEntry&) const = default;
};

/// The cause that `ask_socket_diagnostics` fails with when the kernel answers that it has no TCP socket diagnostics.
inline const std::error_code no_socket_diagnostics = std::make_error_code(std::errc::protocol_not_supported);

/// The established socket whose own end is the IPv4 address `local` and whose other end is `remote`, whether it is an
/// IPv4 socket or an IPv6 one that speaks IPv4 (::ffff:127.0.0.1); nothing when there is none. Any failure means that
/// the diagnostics cannot be had. Blocks for an exchange with the kernel.
Result<std::optional<TcpSocketEntry>> ask_socket_diagnostics(const SocketAddress& local, const SocketAddress& remote);

/// The same, only when the kernel has found the socket within the request's send, as it does: the answer is read
/// without waiting. Nothing otherwise, whatever the cause (no such socket, a failure, a kernel that answers later), for
/// `ask_socket_diagnostics` to tell. Never blocks.
std::optional<TcpSocketEntry> ask_socket_diagnostics_at_once(const SocketAddress& local, const SocketAddress& remote);

/// The same socket as the kernel's tables list it: `tcp` and `tcp6` are the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<TcpSocketEntry> find_in_socket_tables(std::string_view tcp, std::string_view tcp6,
                                                    const SocketAddress& local, const SocketAddress& remote);

/// How long the socket tables stand in for the diagnostics after a failure that may last: then they are asked again,
/// which costs a kernel without them a request that it refuses at once.
inline constexpr auto diagnostics_retry_pause = std::chrono::seconds{1};

/// Hands each line of the file to `row`, without its line feed, as it is read, until `row` returns false: what it holds
/// does not grow with the file. A line too long for any table's row is passed over. Blocks.
Result<> read_rows(const Path& path, const std::function<bool(std::string_view)>& row);

/// Asks the kernel's socket diagnostics, and reads the socket tables for a lookup that they fail other than by finding
/// no such socket. A failure of the moment, a descriptor or memory short, sends that lookup alone to the tables. Any
/// other sends every lookup there for `retry_after`, and then the diagnostics are asked again: the log says once that
/// the tables stand in for them, and once that they answer again. Safe on any strand.
///
/// Where the kernel answers at once, a lookup is answered on its caller's strand. Otherwise it waits holding no thread:
/// one call at a time does the blocking work, on one thread of the blocking pool, for every lookup there is. A reading
/// of the tables (/proc/net/tcp, then /proc/net/tcp6 if a lookup is left) takes in each lookup as it comes, and hands
/// each its answer as soon as its row is read. A lookup that came after the reading began goes on into the next
/// reading, until it has been through every row once; then it has no entry. A lookup whose connection has gone leaves
/// at once, with no entry, as does one whose caller stops waiting; and a reading stops as soon as no lookup is left in
/// it. A client that has reset or closed its connection before the diagnostics' answer at once has no entry either,
/// without waiting for anything. So a lookup waits at most about one reading, whoever else waits and however many, and
/// a flood of lookups costs one thread and no reading longer than the tables.
class TcpSocketFinder {
public:
    using Answer = Result<std::optional<TcpSocketEntry>>;
    using Ask = std::function<Answer(const SocketAddress&, const SocketAddress&)>;
    using ReadRows = std::function<Result<>(const Path&, const std::function<bool(std::string_view)>&)>;
    using AskAtOnce = std::function<std::optional<TcpSocketEntry>(const SocketAddress&, const SocketAddress&)>;

    /// `ask_at_once`, when given, is tried first on the caller's strand, whenever the diagnostics are asked.
    explicit TcpSocketFinder(Ask ask = ask_socket_diagnostics, ReadRows read = read_rows, AskAtOnce ask_at_once = {},
                             Duration retry_after = diagnostics_retry_pause);

    /// `connection` is the descriptor of the agent's own end of the client's connection, or -1: a client that has gone
    /// by the time it would wait is not waited for, and while the tables are read it is watched, so that the lookup
    /// ends when the client goes; never once this call has ended, however.
    Task<Answer> find(const SocketAddress& local, const SocketAddress& remote, int connection = -1);

private:
    struct Lookup;
    struct State;

    std::shared_ptr<State> state_;
};

/// Through the finder that the process shares.
Task<Result<std::optional<TcpSocketEntry>>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote,
                                                            int connection = -1);

}  // namespace zolvcore::ipc
