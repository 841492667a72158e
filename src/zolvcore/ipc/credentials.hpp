// The files in the workspace's `ipc` folder, through which a local client learns how to reach the endpoint. They are
// replaced at every start, each in one step. Every call blocks.
#pragma once

#include <string>

#include "base/net/tls.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

enum class IpcMode : bool { cleartext, encrypted };

/// Read from settings.json itself. Anything but a plain `false` there, a failure included, means encrypted.
IpcMode read_encrypted_ipc_setting();

/// Writes a new token to `ipc.token`, which every local user may read, and yields it.
Result<std::string> create_ipc_token();

/// Writes a new certificate and its key, and yields the server that uses them.
Result<TlsServer> load_ipc_tls_config();

}  // namespace zolvcore::ipc
