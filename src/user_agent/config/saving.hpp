// Writes a tenant's file, which may be the only copy of a person's key.
//
// The file is replaced whole, in canonical form, with the key sealed and mode 0600; a failed save leaves the old one.
// Saves of one file take turns, and each reads the record only when its turn has come, so the newest document is the
// last written. A removed tenant is never saved. Call with no access held.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/config/config.hpp"
#include "zolvcore/config/secrets.hpp"

namespace user_agent::config {

/// Only the keys of the tenant's type, sorted. Seals the private key, and so may block.
Result<std::string> format_tenant_for_save(const Json& document, SecretStore& secrets);

/// The text for a file, and the turn to write it. Until it is dropped, every other save or removal of the file waits.
struct SavePayload {
    Path path;
    std::string text;
    Turn turn;
};

/// The two halves of a save, for callers that tell their failures apart or must act before the turn passes on.
Task<Result<SavePayload>> prepare_config_save(TenantHandle handle);
Task<Result<>> write_config_file(const SavePayload& payload);

Task<Result<>> save_config_locked(TenantHandle tenant);

}  // namespace user_agent::config
