// The endpoint through which local clients control the agent: a WebSocket server on 127.0.0.1:11037, inside TLS unless
// the settings say otherwise.
//
// The token and the certificate are written once the port is ours and before anyone can connect. So a client that gets
// through finds the right ones, and a second agent leaves those of the first alone.
#pragma once

#include "zolvcore/ipc/tables.hpp"

namespace zolvcore::ipc {

/// Serves for ever. Ends only when the endpoint cannot be opened, having logged why.
Task<> run_ipc_server(IpcTables tables);

}  // namespace zolvcore::ipc
