#include "zolvcore/config/repository.hpp"

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::config {
namespace {

using network::connection::close_with_no_reconnection;

constexpr logging::Target log{"user_agent::tenant::repository"};

auto& list_of(auto& repository, TenantType type) {
    return type == TenantType::user ? repository.user_tenants : repository.service_tenants;
}

std::vector<TenantHandle> both_lists(const TenantRepository& repository) {
    auto all = repository.user_tenants;
    all.insert(all.end(), repository.service_tenants.begin(), repository.service_tenants.end());
    return all;
}

Task<> close_connection_of(TenantHandle tenant) {
    const auto connection = (co_await read_tenant_data(tenant))->connection;
    if (connection) co_await close_with_no_reconnection(connection);
}

Result<> remove_durably(const Path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
    // The file is gone either way; the flush only keeps a power cut from bringing it back.
    std::ignore = flush_folder(path.parent_path());
    return ok;
}

/// False when it had left already.
Task<bool> unregister_tenant(TenantHandle handle, TenantType type) {
    const auto tenant = co_await write_tenant_data(handle);
    if (std::erase(list_of(*tenant.repository, type), handle) == 0) co_return false;
    tenant->removed = true;
    // In the same step, since its id is free from now on. It fails for a tenant that was never granted anything.
    std::ignore = (co_await acquire_write_owned(tenant.repository->services))->remove_tenant(tenant->id);
    co_return true;
}

}  // namespace

Task<std::vector<TenantHandle>> list_tenants() {
    co_return both_lists(*co_await read_repository());
}

Task<TenantHandle> find_tenant_by_name(TenantType type, std::string name) {
    if (type == TenantType::undefined) co_return nullptr;
    const auto repository = co_await read_repository();
    for (const TenantHandle& tenant : list_of(*repository, type)) {
        if ((co_await acquire_read_owned(tenant))->name == name) co_return tenant;
    }
    co_return nullptr;
}

Task<TenantHandle> find_user_tenant(std::string name) {
    return find_tenant_by_name(TenantType::user, std::move(name));
}

Task<TenantHandle> find_service_tenant(std::string name) {
    return find_tenant_by_name(TenantType::service, std::move(name));
}

Task<TenantHandle> find_tenant(std::string name) {
    if (auto user = co_await find_user_tenant(name)) co_return user;
    co_return co_await find_service_tenant(name);
}

Task<std::uint32_t> next_tenant_id(const TenantRepository& repository) {
    std::uint32_t next = 0;
    for (const TenantHandle& tenant : both_lists(repository)) {
        const std::uint32_t taken = (co_await acquire_read_owned(tenant))->id;
        next = std::max(next, taken + 1);
    }
    co_return next;
}

Task<> register_tenant(TenantHandle handle, std::optional<std::uint32_t> id) {
    const auto tenant = co_await write_tenant_data(handle);
    if (!id) id = co_await next_tenant_id(*tenant.repository);
    tenant->id = *id;
    list_of(*tenant.repository, tenant->tenant_type).push_back(handle);
}

Task<Result<>> delete_tenant(std::string name, TenantType type, TenantFile file) {
    const TenantHandle tenant = co_await find_tenant_by_name(type, name);
    if (!tenant) co_return fail("No such tenant");
    co_await close_connection_of(tenant);

    // Kept until the tenant is marked, so that no save brings the file back.
    Turn turn;
    if (file == TenantFile::remove) {
        const Path path = (co_await read_tenant_data(tenant))->path;
        turn = co_await take_tenant_file_turn(path);
        // Replaced while we waited: the file is now its successor's.
        if ((co_await read_tenant_data(tenant))->removed) co_return fail("No such tenant");
        const auto removed = co_await blocking([&] { return remove_durably(path); });
        if (!removed) co_return fail("Unable to remove tenant from disk {}", removed.error());
    }

    if (!co_await unregister_tenant(tenant, type)) co_return fail("No such tenant");
    // It may have been launched again while its file was being removed.
    co_await close_connection_of(tenant);
    co_return ok;
}

Task<Turn> take_tenant_file_turn(const Path& path) {
    static KeyedMutex turns;
    return turns.lock(path);
}

bool is_valid_tenant_name(std::string_view name) {
    return !name.empty() && !name.contains('/') && is_utf8(name) && !has_control_character(name);
}

TenantHandle create_tenant_from_information(std::string_view address, std::string network,
                                            TenantInformation information, std::uint32_t id, bool enabled) {
    const auto manager = leading_onion_address(address);
    if (!manager || !address.substr(manager->size()).ends_with(".onion")) {
        log.error("Cannot create tenant from information. Invalid address");
        return nullptr;
    }
    if (!is_valid_tenant_name(information.name)) {
        log.error("Cannot create tenant from information. Invalid name {}", in_quotes(information.name));
        return nullptr;
    }
    const auto folder = get_config_folder();
    if (!folder) {
        log.error("Unable to create tenant as we were unable to retrieve config folder: {}", folder.error());
        return nullptr;
    }

    TenantConfig tenant{
        .name = information.name,
        .tenant_type = TenantType::user,
        .id = id,
        .path = *folder / (information.name + ".conf"),
        .document = {{"tenant_type", "user"},
                     {"certificate", std::move(information.certificate)},
                     {"private_key", std::move(information.private_key)},
                     {"manager_transport_onion_address_no_tld", *manager},
                     {"network", std::move(network)},
                     {"enabled", enabled}},
    };
    tenant.data = UserTenantData{.authentication_username = compute_authentication_username(tenant)};
    return make_locked<TenantConfig>(std::move(tenant));
}

Task<ConnectionHandle> get_tenant_control_connection(TenantHandle tenant) {
    const std::string identifier = get_tenant_network(*co_await read_tenant_data(tenant));
    const auto networks = co_await read_networks();
    const auto entry = networks->find(identifier);
    co_return entry == networks->end() ? nullptr : entry->second.control_commands;
}

}  // namespace zolvcore::config
