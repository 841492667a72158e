// Finding, adding and removing the tenants of the repository. Those that are not handed it lock for themselves.
#pragma once

#include <string>
#include <vector>

#include "zolvcore/config/config.hpp"

namespace zolvcore::config {

/// The user tenants, then the service tenants.
Task<std::vector<TenantHandle>> list_tenants();

/// Null when there is none of exactly that name. `find_tenant` prefers a user tenant.
Task<TenantHandle> find_tenant_by_name(TenantType type, std::string name);
Task<TenantHandle> find_user_tenant(std::string name);
Task<TenantHandle> find_service_tenant(std::string name);
Task<TenantHandle> find_tenant(std::string name);

/// One more than the largest id in use. Only a hint, unless the caller holds the repository for writing.
Task<std::uint32_t> next_tenant_id(const TenantRepository& repository);

/// Appends a user or service tenant to its list and gives it `id`, or else the next one, in one step.
Task<> register_tenant(TenantHandle handle, std::optional<std::uint32_t> id = std::nullopt);

enum class TenantFile : std::uint8_t { keep, remove };

/// Ends the tenant's connection and takes it out of the repository, marked `removed`. When its file cannot be removed
/// it stays, disconnected.
Task<Result<>> delete_tenant(std::string name, TenantType type, TenantFile file);

/// Whoever writes or removes a tenant's file holds the turn of its path, so that the last to ask has the last word.
Task<Turn> take_tenant_file_turn(const Path& path);

/// Whether a name from outside may become the stem of a file in the config folder.
bool is_valid_tenant_name(std::string_view name);

/// What a manager issues to a user.
struct TenantInformation {
    std::string name;
    std::string certificate;
    std::string private_key;
};

/// A new user tenant, neither saved nor registered; null after logging why. `address` is the manager's.
TenantHandle create_tenant_from_information(std::string_view address, std::string network,
                                            TenantInformation information, std::uint32_t id, bool enabled);

/// The control-commands connection of the tenant's network; null when there is none.
Task<ConnectionHandle> get_tenant_control_connection(TenantHandle tenant);

}  // namespace zolvcore::config
