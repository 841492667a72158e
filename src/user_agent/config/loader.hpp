// Turns tenant files into tenant records: read, parse, validate, enrich. Loading never changes a file.
#pragma once

#include "user_agent/prelude.hpp"
#include "zolvcore/config/config.hpp"

namespace user_agent::config {

/// An empty record for the file at `path`.
TenantHandle new_tenant_config(Path path);

/// Fills the record from the file at its path, or from a text that the caller has read. A document that fails
/// validation stays in the record, with nothing derived from it.
Task<Result<>> load_config_file(TenantHandle tenant);
Task<Result<>> load_config_text(TenantHandle tenant, std::string text);

/// The tenants of the folder's ".conf" files. One that fails to load is logged and left out.
Task<std::vector<TenantHandle>> load_config_files(Path folder);

/// Saves each tenant, so that no legacy form and no unsealed key stays on disk. Failures are logged.
Task<> rewrite_tenant_config_files(std::vector<TenantHandle> tenants);

}  // namespace user_agent::config
