// Finds the user behind a local TCP client: the one who created its socket, provided that a process with that real user
// holds it. Commands are authorised against the answer, so any doubt means no user.
//
// Neither half would do alone. Anyone can put a socket into a root process, by leaving it open while starting a setuid
// program; and a socket that root created can be inherited by a process that has given up root.
//
// A lookup shares nothing with another, so any number may run at once. What one costs does not grow with the sockets
// or the processes of other users: the kernel names the socket and its creator directly, and only the creator's
// processes are searched, told by the owner of their folders in /proc, which costs a look at each folder and opens
// nothing. The search does grow with the processes and descriptors of the creator, so it is a step of its own, which
// the caller can bound for each creator.
#pragma once

#include <vector>

#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/ipc/socket_diag.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// The name of the socket's creator, provided that a process with that real user holds the socket. Blocks while it
/// searches that user's processes in /proc, for longer the more descriptors they hold; and then root's, if none of the
/// creator's own holds it, for a set-user-id program that the creator runs acts as root.
OsUser find_holding_user(const TcpSocketEntry& socket);

/// The first name with that user id, in the text of /etc/passwd.
OsUser find_user_name(std::string_view passwd, std::uint32_t user_id);

/// Every name that `find_user_name` can give for the same text, once each, in the order of its lines.
std::vector<std::string> user_names(std::string_view passwd);

}  // namespace zolvcore::ipc
