// The access-log feed: a WebSocket server on 127.0.0.1:9001, to which local programs deliver access records. Each is
// handed to the sender of the onion service that it names. Nobody logs in, and nobody is answered. Records are short,
// each OS user may hold only so many connections, and a handshake only so long.
//
// Registering a sender and starting the feed are for the agent strand only, and senders are called there. Each
// connection runs on a strand of its own from its accept: the lookup of its socket, its entry into its user's quota,
// its handshake, frames, lingering and parsing. The records of one client reach their senders in the order in which
// they came.
#pragma once

#include <functional>
#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::websocket_logger {

/// Sends one record to a manager. Ends once the record is on its way, or lost and logged; the feed reads the client's
/// next message only then, so that each client has at most one record in flight.
using AccessLogSender = std::function<Task<>(std::string payload)>;

/// Replaces an earlier sender of the same address. A sender is never removed.
void register_access_log_sender(const std::string& onion_address, AccessLogSender sender);

/// Returns at once. While the port is taken, the feed keeps trying for it.
void start_websocket_logger();

}  // namespace zolvcore::websocket_logger
