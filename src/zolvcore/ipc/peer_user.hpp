// Finds the user behind a local TCP client: from its socket to the process that holds it, and on to that one's real
// user. Commands are authorised against the answer, so any doubt means no user.
#pragma once

#include "base/files.hpp"
#include "base/net/address.hpp"
#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// Blocks while it scans /proc.
OsUser find_peer_user(const SocketAddress& client, const SocketAddress& endpoint);

/// The inode of the established socket from `client` to `endpoint`, in the text of /proc/net/tcp.
std::optional<std::uint64_t> find_socket_inode(std::string_view table, const SocketAddress& client,
                                               const SocketAddress& endpoint);

/// The first name with that user id, in the text of /etc/passwd.
OsUser find_user_name(std::string_view passwd, std::uint32_t user_id);

}  // namespace zolvcore::ipc
