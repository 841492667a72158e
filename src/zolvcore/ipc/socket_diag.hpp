// Asks the kernel about one TCP socket, named by both of its ends, through its socket diagnostics over netlink.
//
// One request and one answer, whatever the number of sockets on the machine. Each call has a netlink socket of its
// own, so calls may run on any number of threads at once.
#pragma once

#include <optional>

#include "base/net/address.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

struct TcpSocketEntry {
    std::uint64_t inode = 0;
    /// The user who created the socket, which stays the same wherever the socket is passed.
    std::uint32_t creator = 0;

    bool operator==(const TcpSocketEntry&) const = default;
};

/// The established IPv4 socket whose own end is `local` and whose other end is `remote`; nothing when there is none.
/// Blocks for one exchange with the kernel.
Result<std::optional<TcpSocketEntry>> find_tcp_socket(const SocketAddress& local, const SocketAddress& remote);

}  // namespace zolvcore::ipc
