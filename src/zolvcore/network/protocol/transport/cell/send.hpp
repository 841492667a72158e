// Everything that the agent says to a manager leaves through here.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport {

/// Queues one message, whose cells stay together on the wire. A command that the current state does not allow is
/// logged and dropped.
Task<> send_cell(ConnectionHandle connection, CellCommand command, Bytes payload = {}, Channel channel = 0,
                 RequestContext request = {});
/// The same, with the reason when the message is dropped unsent.
Task<Result<>> try_send_cell(ConnectionHandle connection, CellCommand command, Bytes payload = {}, Channel channel = 0,
                             RequestContext request = {});

/// The same on channel 0, except that it waits for room in the connection's queue only until `wait_limit`, after which
/// the message is logged and dropped. For messages that outsiders cause, which a manager that does not read must not
/// pile up.
Task<> send_cell_within(ConnectionHandle connection, CellCommand command, Bytes payload, Duration wait_limit);

/// Answers a push on the channel on which it came, unless the attempt on which it came is over.
Task<> reply(const ReceivedCell& push, Bytes payload);

}  // namespace zolvcore::network::protocol::transport
