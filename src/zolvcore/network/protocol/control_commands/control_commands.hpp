// The connection that carries a network's commands to its daemon.
//
// One command is on the wire at a time, and replies are matched to commands by order alone. A command is written once
// on each TCP connection until its reply is complete. Each answer, those of the login too, has a time limit: past it
// the connection is closed and made again under its policy, and the command is written again after the next login,
// once: the queue drops a command left unanswered on two connections (command_queue.hpp).
// The commands themselves are in commands.hpp and onion_services.hpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

namespace zolvcore::network::protocol::control_commands {

/// Published after every login: the daemon may have restarted, and forgotten all that it was told. Also when a quiet
/// time is over, on a connection logged in for a while (`restatement`), to tell the daemon its state again.
struct ControlCommandsReadyEvent {
    ConnectionHandle connection;
    std::string network;
    bool restatement = false;
};

/// Not launched yet.
ConnectionHandle create_control_commands_connection(std::string network, std::uint16_t control_port);

/// Whether the daemon has accepted the login of the present TCP connection.
bool is_logged_in(const Connection& connection);

/// Appends a command made by `format_command` to the network's queue, where it waits for its turn and for a login.
/// Call it with no access held. Fails, and logs that, when there is no such network.
Task<Result<>> queue_control_command(std::string network, CurrentCommand command);
/// Appends the commands together: no other command comes between them.
Task<Result<>> queue_control_commands(std::string network, std::vector<CurrentCommand> commands);

/// Derives commands from what the network's daemon should hold and what it may hold, and queues them all in one step,
/// so that no other change comes between the reading and the queueing. Their answers go to
/// `generic_response_callback`. Fails, and logs that, when there is no such network.
using Restatement = std::function<std::vector<std::string>(const DaemonState& wanted, const DaemonState& held,
                                                           const Unconfirmed& unconfirmed)>;
Task<Result<>> queue_from_state(std::string network, Restatement restate);

}  // namespace zolvcore::network::protocol::control_commands
