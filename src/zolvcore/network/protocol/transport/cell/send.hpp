// Everything that the agent says to a manager leaves through here.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport {

/// Queues one message, whose cells stay together on the wire. A command that the current state does not allow is
/// logged and dropped.
Task<> send_cell(ConnectionHandle connection, CellCommand command, Bytes payload = {}, Channel channel = 0,
                 RequestContext request = {});

/// Answers a push on the channel on which it came, unless the attempt on which it came is over.
Task<> reply(const ReceivedCell& push, Bytes payload);

}  // namespace zolvcore::network::protocol::transport
