// Asks the kernel about one TCP socket, named by both of its ends, through its socket diagnostics over netlink.
//
// One request and one answer, whatever the number of sockets on the machine. Each call has a netlink socket of its
// own, so calls may run on any number of threads at once. A kernel built without TCP socket diagnostics is read from
// its socket tables instead, which costs a read of every TCP socket on the machine: one read at a time, which answers
// every call that waited for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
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

/// The cause that `ask_socket_diagnostics` fails with when the kernel cannot answer TCP socket diagnostics at all.
inline const std::error_code no_socket_diagnostics = std::make_error_code(std::errc::protocol_not_supported);

/// The established socket whose own end is the IPv4 address `local` and whose other end is `remote`, whether it is an
/// IPv4 socket or an IPv6 one that speaks IPv4 (::ffff:127.0.0.1); nothing when there is none. Blocks for an exchange
/// with the kernel.
Result<std::optional<TcpSocketEntry>> ask_socket_diagnostics(const SocketAddress& local, const SocketAddress& remote);

/// The same socket as the kernel's tables list it: `tcp` and `tcp6` are the texts of /proc/net/tcp and /proc/net/tcp6.
std::optional<TcpSocketEntry> find_in_socket_tables(std::string_view tcp, std::string_view tcp6,
                                                    const SocketAddress& local, const SocketAddress& remote);

/// Asks the kernel's socket diagnostics, until they turn out to be missing; from then on it reads the socket tables,
/// and says so in the log once. Safe on any thread. The tables are read by one call at a time, and each reading answers
/// every call that came while the one before it went on; /proc/net/tcp6 is read only for those that /proc/net/tcp does
/// not answer. So a flood of calls costs a few readings, whatever its size.
class TcpSocketFinder {
public:
    using Ask = std::function<Result<std::optional<TcpSocketEntry>>(const SocketAddress&, const SocketAddress&)>;
    using Read = std::function<Result<std::string>(const Path&)>;

    explicit TcpSocketFinder(Ask ask = ask_socket_diagnostics, Read read = read_file)
        : ask_(std::move(ask)), read_(std::move(read)) {}

    Result<std::optional<TcpSocketEntry>> find(const SocketAddress& local, const SocketAddress& remote);

private:
    struct Lookup;

    Result<std::optional<TcpSocketEntry>> read_tables(const SocketAddress& local, const SocketAddress& remote);
    void answer_from_tables(const std::vector<Lookup*>& lookups);

    const Ask ask_;
    const Read read_;
    std::atomic<bool> without_diagnostics_ = false;

    std::mutex tables_mutex_;
    std::condition_variable tables_read_;
    /// The calls that wait for the next reading of the tables.
    std::vector<Lookup*> waiting_;
    bool reading_ = false;
};

/// Through the finder that the process shares. Blocks.
Result<std::optional<TcpSocketEntry>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote);

}  // namespace zolvcore::ipc
