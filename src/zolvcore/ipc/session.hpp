// One client of the endpoint, from its first byte to its last.
//
// A session does one thing at a time: it answers a request, or forwards an event, whichever chance picks when both are
// ready. A client that is slow, silent or hostile therefore holds up only itself, and what it can make the agent hold
// is charged to its OS user, within the bounds of limits.hpp: the length of its messages, the bytes held for its user's
// sessions, its user's connections and turns at reading requests and writing replies, and the time to log in, for a
// message to arrive and for what it is sent to be taken. A command that waits for others holds none of these turns.
//
// Each connection runs on a strand of its own from its accept: the lookup of the client's socket, its entry into its
// user's quota, the search for its user, the TLS and WebSocket handshakes, its frames, the reading and writing of its
// messages and the lingering after a refusal. Long requests are parsed, and replies written, on the blocking pool, a
// few at a time of all users together and by user in turn; a short one, such as a login, is read on the connection's
// strand. Only what touches agent state runs on the agent strand: the command handlers, and giving back a graphical
// client's slot with its announcement on the bus. So what one client costs in crypto, frames or parsing delays only its
// own connection, and no connect waits for the agent.
#pragma once

#include <memory>

#include "base/async/byte_budget.hpp"
#include "base/async/keyed_turns.hpp"
#include "base/async/turns.hpp"
#include "base/net/connection_quota.hpp"
#include "base/net/message_turns.hpp"
#include "base/net/tcp.hpp"
#include "base/net/tls.hpp"
#include "zolvcore/ipc/peer_user.hpp"
#include "zolvcore/ipc/tables.hpp"

namespace zolvcore::ipc {

/// What all sessions share, and none changes.
struct Endpoint {
    SocketAddress address;
    IpcTables tables;
    /// The subscription of each event.
    std::map<std::string, std::string> event_links;
    std::string token;
    /// Nothing when the endpoint is not encrypted.
    std::optional<TlsServer> tls;
    /// What each user's clients may have the endpoint hold for them: connections, bytes, and turns at the work that
    /// costs a multiple of a message's size.
    std::shared_ptr<ConnectionQuota> quota;
    std::shared_ptr<ByteBudget> budget;
    std::shared_ptr<KeyedTurns> answering;
    /// The places of each user's short requests while that user is past its budget.
    std::shared_ptr<KeyedTurns> past_budget;
    /// The blocking pool's work on long messages, of all users, by user in turn.
    std::shared_ptr<Turns> long_work;
};

/// On the connection's own strand, from its accept to its end. `unidentified` is the connection's turn among those
/// accepted before they are known, given back once the connection is charged to its user's quota.
Task<> handle_ipc_connection(std::shared_ptr<const Endpoint> endpoint, TcpStreamPtr stream, Turns::Turn unidentified);

/// Who is behind a TCP client of one of the agent's local endpoints, in two steps, so that the connection can enter its
/// user's quota between them. First the kernel's entry for the client's socket, which names its creator at once;
/// nothing when the kernel cannot name it, or when the client goes while it is looked for.
Task<std::optional<TcpSocketEntry>> find_client_socket(const TcpStream& connection, const SocketAddress& endpoint);

/// Then the creator's name, provided that one of their processes holds the socket. This searches those processes,
/// after waiting for one of the creator's few turns.
Task<OsUser> find_client_user(std::optional<TcpSocketEntry> socket);

/// The user that the quota counts a client against: the creator, or nobody known.
inline ConnectionQuota::User creator_of(const std::optional<TcpSocketEntry>& socket) {
    return socket ? ConnectionQuota::User{socket->creator} : std::nullopt;
}

}  // namespace zolvcore::ipc
