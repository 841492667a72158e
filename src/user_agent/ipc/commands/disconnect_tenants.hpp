// Takes a service tenant off the air, for its disconnection and for its removal. Call with no access held.
#pragma once

#include <string>

#include "user_agent/prelude.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::ipc::commands {

enum class Disconnection : std::uint8_t { done, not_needed };

/// Closes its connection and withdraws what it has published. One that is disconnected already is left as it is. A
/// failure is the client's reason, and has changed nothing.
Task<Result<Disconnection>> disconnect_service_tenant(std::string name);

/// Drops its tunnel entry or, if the daemon can be told, its onion service with the keys of its users.
Task<> cleanup_service_runtime_access(TenantHandle handle);

/// If the daemon can be told: the onion service of one that is not a portal, with the keys of its users. The record
/// names the address until the daemon has answered its deletion 250 or 552; refused, it is deleted again.
Task<> withdraw_onion_service(TenantHandle handle);

/// That of a portal; does nothing for another service.
Task<> drop_tunnel_entry(TenantHandle handle);

}  // namespace user_agent::ipc::commands
