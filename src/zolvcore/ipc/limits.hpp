// What one client may cost the endpoint, whoever it is. Honest clients stay far within each number.
#pragma once

#include "base/net/pace.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

/// A login is a few hundred bytes.
inline constexpr std::size_t largest_message_before_login = std::size_t{4} << 10;
/// The longest request is a subscription list of 4,096 names; this leaves room for names of 60 bytes.
inline constexpr std::size_t largest_message = std::size_t{256} << 10;

/// What the endpoint holds for the sessions of one user id at once: the long messages arriving and being handled, the
/// requests read from messages until their replies are built (a user past the budget has no more read, so it holds at
/// most this and what its answering turns read at once), and the replies and events being written, until the client
/// has taken them. The largest honest reply is
/// `get_all_settings` with its 8 free-text settings at their 250 KiB: 2,050,386 bytes. A graphical client, a tray and a
/// command line that fetch it at once hold 6 MB; this leaves room beside them for a long request (256 KiB) of each, and
/// a few events. A user past it waits: its long messages stop being read until its own earlier costs are done with, and
/// its short ones go ahead in the few places that it has past the budget.
/// Replies and events are charged but never wait, for a session may hold the room they would wait for: a reply's room
/// was waited for before its request was read, so a user's replies pass the budget by what its answering turns built
/// at once, and each session writes one event at a time.
inline constexpr std::size_t bytes_per_user = std::size_t{8} << 20;

/// A message may grow this long, payload only, on its own. Past it, it takes room for the longest message there may be
/// (`largest_message`) from its user's bytes, until its reply has been written: 32 of one user at once.
inline constexpr std::size_t free_message_size = std::size_t{16} << 10;
/// How slow a client may be in giving or taking a message: each 16 KiB of it, or the rest, within 10 s. On loopback
/// the longest comes in milliseconds, and a client that is busy or descheduled on a loaded machine catches up within a
/// second or two; one that trickles, or stops, is cut within 10 s of its last 16 KiB, whatever the message's length.
/// So a reader of 150 KB/s gets the 2 MB reply of `get_all_settings` whole, as does a sender of a long request. Below
/// 16 KiB, the whole must come within the 10 s: a message from its first byte, a long one from the taking of its room,
/// and a reply or event from the start of its write. What a client takes is what its kernel acknowledges.
inline constexpr Pace client_pace{10s, std::size_t{16} << 10};

/// When a client has stalled in taking what it was sent, for its user's budget: it took less than the progress
/// deadline's rate (16 KiB in 10 s) for 2 s. While a charge of its user waits for room, of the clients that have
/// stalled the one that has taken least of its reply or event is cut, and then another, until the charge fits. A reader
/// that keeps to that rate, however slowly, is never cut for the budget: what it reads the kernel acknowledges in steps
/// of tens of KiB, several a second at 150 KB/s; one that reads at once takes the longest reply in some 30 ms.
inline constexpr Pace stalled_reader{2s, client_pace.least / 5};

/// How many short requests (of up to `free_message_size`) of one user may be handled at once while that user is past
/// its budget, each until its reply has been taken: so the graphical client's `get_version`, or the login of a
/// graphical client that restarts, goes ahead while its user's other sessions read their long replies. A short
/// request's reply is short, but for a few (`get_all_settings`, a long subscription list): these bound what the
/// reserve can add to the budget, 4 of the longest reply.
inline constexpr std::size_t requests_past_budget_per_user = 4;

/// How many messages of one user id are handled at once: read, their command run and their reply built and charged to
/// the user's budget. Each costs a multiple of its size (a reply to a subscription request gives 80 bytes for each
/// number of 2 bytes that it lists). Not while a command waits for a manager, a daemon or a lock, nor while the client
/// reads its reply: those hold no turn, and a reply being read holds only its bytes. An honest user with a graphical
/// client, a tray and a command line or two never waits for them; one with many sessions that read nothing waits for
/// room in its own budget.
inline constexpr std::size_t messages_handled_per_user = 4;
/// How long a command keeps its turn. One that builds a large result (`get_all_settings`) builds it at once; one that
/// takes longer waits for others, and must not hold up its user meanwhile.
inline constexpr auto command_time_in_turn = 100ms;

/// How many long messages (past `free_message_size`) are parsed, or answered and freed, at once, of all users together;
/// a user with more waiting has them wait in turn with the other users that wait. Each takes a thread of the blocking
/// pool for up to tens of milliseconds of allocating, and on the heap that all threads share more at once only wait for
/// one another. A user that begins to wait goes first, so one user's flood of long requests holds up another user's
/// long message only by the parses under way, and leaves the other cores to everyone's logins and short requests,
/// which never wait for these.
inline constexpr std::size_t long_messages_worked_at_once = 2;

/// Of each client's socket, so that the kernel holds that much of what a client has not taken, and no more (unset, it
/// grows to 4 MiB). The kernel books twice this for its own overhead. Loopback delivers the longest reply as fast
/// through this as through 4 MiB, give or take a few milliseconds; below 64 KiB, a loopback packet's size, it is
/// hundreds of times slower.
inline constexpr int send_buffer_size = 128 << 10;

/// How many of one user's clients may have that user's processes searched at once, to learn who they are. An honest
/// user's search takes a millisecond or two, and rarely meets another; a flood of one user's clients waits behind
/// itself.
inline constexpr std::size_t searches_per_user = 2;

/// How many of one user's clients may be in their TLS handshake at once. Each costs the agent milliseconds of crypto;
/// an honest user's graphical client, tray and command line shake hands at once without waiting, and a flood of one
/// user's hellos waits behind itself.
inline constexpr std::size_t handshakes_per_user = 2;

/// How many accepted clients may wait to learn whose they are, of all users together: until the kernel names the
/// creator of a client's socket, nobody can be charged for it. The kernel's diagnostics name one in microseconds, on
/// the connection's own strand, so these turns come free whatever the agent strand is doing. Without the diagnostics,
/// each reading of its socket tables answers every client that waited for it, so a client waits at most for the reading
/// under way and the next one, whoever floods; and the kernel's queue of connects, thousands long, holds those that
/// come meanwhile. A connection that gives way to a newer one of its user keeps the newcomer's turn until it has
/// closed: so the connections open at once are at most the quotas of their users and these.
inline constexpr std::size_t clients_being_identified = 128;

/// How far apart one user's graphical logins come, on all its connections together: a user has one graphical client,
/// and each other one that tries is refused, at the cost of a refusal, its record and an event for the graphical
/// client. A login after a pause waits for nothing, and a second graphical client that tries again waits this long at
/// most; a user whose clients try without end has them wait for one another, a hundred tries a second.
inline constexpr auto refused_login_spacing = 10ms;

/// Logged in or not, of one user id. A newcomer past it takes the place of its user's oldest connection that has not
/// logged in yet.
inline constexpr std::size_t connections_per_user = 64;
/// From the moment the kernel names the creator of the client's socket, for the search of the creator's processes,
/// the TLS and WebSocket handshakes and the login. Not for a client refused as a second graphical one, which may try
/// again for as long as its place in the quota is not taken.
inline constexpr auto login_time_limit = 10s;

}  // namespace zolvcore::ipc
