#include "user_agent/tenant/network.hpp"

#include <algorithm>
#include <set>

#include "zolvcore/config/repository.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"

namespace user_agent::tenant {
namespace {

constexpr logging::Target log{"user_agent::tenant::network"};

/// The identifier of every `NetworkUse`; it expires with its owner.
std::vector<std::weak_ptr<const std::string>>& uses() {
    static auto* const all = new std::vector<std::weak_ptr<const std::string>>;
    std::erase_if(*all, [](const auto& use) { return use.expired(); });
    return *all;
}

Task<bool> is_unused(std::string identifier) {
    // Uses first: an enrolment registers its tenant before it lets go, so in this order one of the two is seen.
    if (std::ranges::any_of(uses(), [&](const auto& use) { return *use.lock() == identifier; })) co_return false;
    co_return std::ranges::size(co_await tenants_of_network(identifier)) == 0;
}

}  // namespace

NetworkUse::NetworkUse(std::string identifier) : identifier_(std::make_shared<std::string>(std::move(identifier))) {
    uses().push_back(identifier_);
}

Task<> ensure_tenant_network() {
    std::set<std::string> missing;
    for (const auto& handle : co_await zolvcore::config::list_tenants()) {
        const auto tenant = co_await read_tenant_data(handle);
        const auto identifier = get_tenant_network(*tenant);
        if (co_await networks_handler::has_network(identifier)) continue;
        log.info(
            "Detected that the network {} is necessary for tenant {} but it does not exist. Considering to add it.",
            identifier, tenant->name);
        missing.insert(identifier);
    }
    for (const auto& identifier : missing) {
        if (const auto added = co_await networks_handler::add_network(identifier); !added) {
            log.error("Failed to add network {}: {}", identifier, added.error());
        }
    }
}

Task<> remove_unused_networks() {
    for (const auto& identifier : co_await networks_handler::list_networks()) {
        // Asked twice: now, so as not to wait behind work on a network that stays, and again when its turn has come.
        if (!co_await is_unused(identifier)) continue;
        co_await networks_handler::delete_network(identifier, std::bind_front(is_unused, identifier));
    }
}

Task<std::vector<TenantHandle>> tenants_of_network(std::string identifier) {
    std::vector<TenantHandle> found;
    for (const auto& tenant : co_await zolvcore::config::list_tenants()) {
        if (get_tenant_network(*co_await read_tenant_data(tenant)) == identifier) found.push_back(tenant);
    }
    co_return found;
}

}  // namespace user_agent::tenant
