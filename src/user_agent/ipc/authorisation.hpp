// Whose a user tenant is, and who administers the machine.
//
// A user tenant belongs to the account that its document names under "local_user". One that names nobody is claimed by
// the first user who acts on it, and never changes hands. Every check logs why it fails; the failure itself is only
// "Unauthorized user", fit for the client. Call with no access held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "user_agent/prelude.hpp"
#include "zolvcore/ipc/os_user.hpp"
#include "zolvcore/state.hpp"

namespace user_agent::ipc {

/// The user tenant of that name, if `user` owns it or has just claimed it.
Task<Result<TenantHandle>> check_local_user(std::string tenant_name, OsUser user);

/// The tenant's owner, who is `user` if it had none; the file is then saved. Nothing for an unknown user.
Task<std::optional<std::string>> init_local_user_key(TenantHandle tenant, OsUser user);

// These two claim nothing, and so suit a request that may still be refused.

/// Passes a known user, unless `owner` is somebody else.
Result<> test_owner(const std::optional<std::string>& owner, const OsUser& user);
/// The same for the user tenant of that name. A name that no user tenant has is nobody's.
Task<Result<>> test_local_user(std::string tenant_name, OsUser user);

/// Root, or a member of the group "sudo" or "wheel".
Task<bool> is_administrator(OsUser user);
/// Those of the names by which clients are known that are administrators'.
Task<std::vector<std::string>> administrator_names();

/// Reads a file that a client has named, with that client's rights instead of the agent's: otherwise anyone could have
/// another person's key imported as their own. An unknown user gets only what everybody may read.
Task<Result<std::string>> read_file_as(OsUser user, Path path);

}  // namespace user_agent::ipc
