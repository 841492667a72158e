// What one client may cost the endpoint, whoever it is. Honest clients stay far within each number.
#pragma once

#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// A login is a few hundred bytes.
inline constexpr std::size_t largest_message_before_login = std::size_t{4} << 10;
/// The longest request is a subscription list of 4,096 names; this leaves room for names of 60 bytes.
inline constexpr std::size_t largest_message = std::size_t{256} << 10;

/// A message longer than this needs one of the turns below to go on arriving, which it gives back once it has arrived.
inline constexpr std::size_t free_message_size = std::size_t{16} << 10;
inline constexpr std::size_t long_messages_at_once = 4;
/// From taking its turn, for the rest of the message to arrive. On loopback the longest comes in milliseconds.
inline constexpr auto long_message_time_limit = 10s;

/// How many messages of one user id are handled at once, from their reading to the writing of their replies. A session
/// does one thing at a time, so an honest user with a graphical client, a tray and a command line or two waits only
/// when four of its commands are slow at once (adding a tenant waits for its manager); one with many sessions waits
/// behind itself.
inline constexpr std::size_t messages_handled_per_user = 4;

/// For a client to take the whole of a reply or an event, from the start of its write until the kernel has sent the
/// last of it, or of a close, until the kernel has it: the longest reply is about 2 MB (`get_all_settings` with its
/// free-text settings at 250 KiB), which an honest client on loopback takes in milliseconds. One that is busy or
/// descheduled on a loaded machine catches up within a second or two; past the limit, the client is dropped.
inline constexpr auto write_time_limit = 10s;
/// Of each client's socket, so that the kernel holds that much of what a client has not taken, and no more (unset, it
/// grows to 4 MiB). The kernel books twice this for its own overhead. Loopback delivers the longest reply as fast
/// through this as through 4 MiB, give or take a few milliseconds; below 64 KiB, a loopback packet's size, it is
/// hundreds of times slower.
inline constexpr int send_buffer_size = 128 << 10;

/// How many of one user's clients may have that user's processes searched at once, to learn who they are. An honest
/// user's search takes a millisecond or two, and rarely meets another; a flood of one user's clients waits behind
/// itself.
inline constexpr std::size_t searches_per_user = 2;

/// How many accepted clients may wait to learn whose they are, of all users together: until the kernel names the
/// creator of a client's socket, nobody can be charged for it. Without the kernel's socket diagnostics, each reading of
/// its socket tables answers every client that waited for it, so a client waits at most for the reading under way and
/// the next one, whoever floods; and the kernel's queue of 128 holds those that come meanwhile.
inline constexpr std::size_t clients_being_identified = 128;

/// Logged in or not, of one user id. A newcomer past it takes the place of its user's oldest connection that has not
/// logged in yet.
inline constexpr std::size_t connections_per_user = 64;
/// From the moment the kernel names the creator of the client's socket, for the search of the creator's processes,
/// the TLS and WebSocket handshakes and the login. Not for a client refused as a second graphical one, which may try
/// again for as long as its place in the quota is not taken.
inline constexpr auto login_time_limit = 10s;

}  // namespace zolvcore::ipc
