// The commands that manage tenants, one to a source file. A refused request gives its reason, and leaves every tenant
// and its file as they were.
//
// A user tenant answers to its local user only. Service tenants and the audit are open to every logged-in user.
#pragma once

#include "user_agent/ipc/request.hpp"

namespace user_agent::ipc::commands {

Task<Json> add_tenant(const IpcRequest& request);
Task<Json> get_tenants(const IpcRequest& request);
Task<Json> edit_tenant(const IpcRequest& request);
Task<Json> remove_tenant(const IpcRequest& request);
Task<Json> connect_tenants(const IpcRequest& request);
Task<Json> disconnect_tenants(const IpcRequest& request);
Task<Json> set_connection_mode(const IpcRequest& request);
Task<Json> set_authentication_audit(const IpcRequest& request);

}  // namespace user_agent::ipc::commands
