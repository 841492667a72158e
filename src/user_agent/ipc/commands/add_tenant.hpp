// The two halves of "add_tenant", and the steps they share.
//
// A new tenant is checked, then written, then registered. Until its file is on disk nobody else can see it, and the
// tenant that it replaces is untouched. A failure is the client's reason. Call with no access held.
#pragma once

#include <string>

#include "user_agent/config/saving.hpp"
#include "user_agent/ipc/commands/common.hpp"

namespace user_agent::ipc::commands {

inline constexpr logging::Target add_tenant_log{"user_agent::ipc::commands::add_tenant"};

/// Both yield the new tenant's name.
Task<Result<std::string>> add_user_tenant(const Json& data, OsUser user);
Task<Result<std::string>> add_service_tenant(const Json& data, OsUser user);

/// A member that must be there. One that is no text reads as "Unknown".
Result<std::string> read_required_text(const Json& data, std::string_view key);

/// Runs an addition that needs a network. The network counts as used meanwhile, and after a failure goes again unless
/// somebody else needs it.
Task<Result<std::string>> while_using_network(std::string network, Task<Result<std::string>> addition);

/// Where the tenant of that name is kept. `kind` names it in the log.
Result<Path> tenant_file_path(const std::string& name, std::string_view kind);

/// These write a new tenant's file, and keep the turn on it. An imported `text` that cannot be put in canonical form
/// is written as it came.
Task<Result<config::SavePayload>> write_new_tenant(TenantHandle tenant);
Task<Result<config::SavePayload>> write_imported_tenant(TenantHandle tenant, std::string text);

enum class Succession : std::uint8_t { new_id, same_id };

/// Registers a tenant whose file has just been written, in place of any user tenant of its name.
Task<> register_new_tenant(TenantHandle tenant, config::SavePayload written,
                           Succession succession = Succession::new_id);

}  // namespace user_agent::ipc::commands
