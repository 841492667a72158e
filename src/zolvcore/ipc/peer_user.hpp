// Finds the user behind a local TCP client: the one who created its socket, provided that a process with that real user
// holds it. Commands are authorised against the answer, so any doubt means no user.
//
// Neither half would do alone. Anyone can put a socket into a root process, by leaving it open while starting a setuid
// program; and a socket that root created can be inherited by a process that has given up root.
#pragma once

#include "base/files.hpp"
#include "base/net/address.hpp"
#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// Blocks while it scans /proc.
OsUser find_peer_user(const SocketAddress& client, const SocketAddress& endpoint);

struct ClientSocket {
    std::uint64_t inode = 0;
    std::uint32_t creator = 0;  ///< A user id, which stays the same wherever the socket is passed.

    bool operator==(const ClientSocket&) const = default;
};

/// The established socket from `client` to `endpoint`, in the text of /proc/net/tcp.
std::optional<ClientSocket> find_client_socket(std::string_view table, const SocketAddress& client,
                                               const SocketAddress& endpoint);

/// The first name with that user id, in the text of /etc/passwd.
OsUser find_user_name(std::string_view passwd, std::uint32_t user_id);

}  // namespace zolvcore::ipc
