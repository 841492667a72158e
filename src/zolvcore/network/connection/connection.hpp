// An outgoing TCP connection that comes back by itself.
//
// One task owns the socket: it connects, reconnects as the policy allows, and reports every change of state on the
// bus. A protocol never sees the socket. It is a set of callbacks, which the task runs one at a time with no access
// held, and a value of its own that starts afresh at every attempt.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "zolvcore/state.hpp"

namespace zolvcore::network::connection {

enum class ConnectionState : std::uint8_t {
    idle,  ///< Never launched, or stopped.
    connecting,
    established,
    closed,  ///< Ended by `reset_connection`.
};

struct ReconnectionPolicy {
    Duration retry_pause = 3s;
    Duration connect_timeout = 3s;
    /// Further attempts after a failed one, made without a pause; absent for no limit.
    std::optional<int> max_attempts;
    /// Read the host and port again before every attempt, not only at the launch.
    bool refresh_address = false;
};

/// The callbacks of one protocol state. Any of them may be empty.
struct StateHandlerSet {
    using Callback = std::function<Task<>(ConnectionHandle)>;

    /// With the 1 to 1024 bytes of one read.
    std::function<Task<>(ConnectionHandle, Bytes)> read;
    /// When the connection is established, and when `change_connection_state` installs this set.
    Callback setup;
    /// When the peer closes or a read fails, before the policy is applied.
    Callback peer_closed;
    /// After a failed attempt or a connection that has ended, before the next attempt or the end of the task.
    Callback teardown;
    /// Before `change_connection_state` installs another set.
    Callback leave;
    /// Once the bytes of one `send_to_connection` have all gone out on the present connection.
    Callback written;
};

/// What a protocol keeps for one connection. This layer only copies it, and so knows no protocol.
using ProtocolData = std::any;

class Mailbox;

/// Made with `make_locked<Connection>(Connection{.host = ..., ...})`, then launched.
struct Connection {
    std::string host;
    std::uint16_t port = 0;
    ReconnectionPolicy policy;

    /// What every attempt starts from.
    StateHandlerSet initial_handlers;
    ProtocolData initial_protocol_data;

    StateHandlerSet handlers = initial_handlers;
    ProtocolData protocol_data = initial_protocol_data;

    ConnectionState state = ConnectionState::idle;
    /// The way to the task of the latest launch; null before the first.
    std::shared_ptr<Mailbox> mailbox;

    /// The running protocol's data; null when it is of another type.
    template <class Data>
    Data* data() {
        return std::any_cast<Data>(&protocol_data);
    }
    template <class Data>
    const Data* data() const {
        return std::any_cast<Data>(&protocol_data);
    }
};

/// Published after every change of `state`.
struct ConnectionStatusEvent {
    ConnectionHandle connection;
    ConnectionState state;
};

/// Whether a task has been launched that has neither ended nor been told to end.
bool has_live_task(const Connection& connection);

/// Launches the connection's task, unless it has a live one. After a task that was told to end, the new one waits for
/// that end. From the moment of this call, a close reaches the new task.
void spawn_connection_task(const ConnectionHandle& handle, Connection& connection);
Task<> spawn_connection_task(ConnectionHandle handle);

/// Queues bytes for the socket; they are dropped if there is none by then. Waits while 100 messages are queued,
/// unless the task is in a callback, where it could be waiting for the sender.
Task<> send_to_connection(ConnectionHandle handle, Bytes bytes);

/// These three never wait for the task, and take effect after the bytes queued before them.
void close_then_apply_reconnection_policy(const Connection& connection);
void close_with_no_reconnection(const Connection& connection);
/// Ends the task in `ConnectionState::closed`.
void reset_connection(const Connection& connection);

Task<> close_then_apply_reconnection_policy(ConnectionHandle handle);
Task<> close_with_no_reconnection(ConnectionHandle handle);

/// Runs the current set's `leave`, installs the new set (and `data`, if it has a value), and runs its `setup`.
Task<> change_connection_state(ConnectionHandle handle, StateHandlerSet handlers, ProtocolData data = {});

}  // namespace zolvcore::network::connection
