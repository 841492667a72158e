// The way of a manager's message from the socket to its handler.
#pragma once

#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {

/// Queues the messages that the bytes complete. While the queue is full it waits, and the socket is not read.
Task<> transport_read_callback(ConnectionHandle connection, Bytes bytes);

/// Runs the handlers of one transport's messages, one after another, until the transport has gone. A message is judged
/// by the state that the one before it left, and dropped when the attempt on which it came is over.
Task<> cell_dispatch_task(Receiver<QueuedMessage> messages);

}  // namespace zolvcore::network::protocol::transport
