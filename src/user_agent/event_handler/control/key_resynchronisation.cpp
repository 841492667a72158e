#include "user_agent/event_handler/control/key_resynchronisation.hpp"

#include <algorithm>
#include <set>

#include "user_agent/event_handler/control/tenant_view.hpp"
#include "user_agent/services/keys.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using config::AuthenticationMap;
using Tenants = std::vector<TenantView>;

constexpr logging::Target log{"user_agent::event_handler::control::control"};

bool all_user_transports_synchronised(const Tenants& users) {
    return std::ranges::all_of(users, [](const TenantView& user) { return !user.connection || user.synchronised; });
}

Task<Result<>> resync_all_users(const std::string& network, const Tenants& users, const AuthenticationMap& keys) {
    const auto flag = draw_positive_sync_flag();
    if (!flag) co_return fail(flag.error());

    std::set<std::string> organisations;
    for (const auto& user : users) {
        if (user.organisation_id) organisations.insert(*user.organisation_id);
    }
    for (const auto& organisation : organisations) {
        co_await services::load_private_keys(network, auth_map_select_by_organisation(keys, organisation), *flag);
    }
    co_await queue_clear_old_priv_keys_flag(network, *flag);
    co_return ok;
}

Task<Result<>> resync_each_user(const std::string& network, const Tenants& users, const AuthenticationMap& keys) {
    std::set<config::KeyOwner> owners;
    for (const auto& user : users) {
        if (user.username && user.organisation_id && user.connected && user.synchronised) {
            owners.insert({*user.username, *user.organisation_id});
        }
    }
    for (const auto& owner : owners) {
        const auto flag = draw_positive_sync_flag();
        if (!flag) co_return fail(flag.error());
        co_await services::load_private_keys(network, auth_map_select(keys, owner), *flag);
        co_await queue_clear_old_priv_keys_username_org_flag(network, owner.organisation_id, owner.username, *flag);
    }
    co_return ok;
}

Task<> load_public_keys(const std::string& network, const TenantView& tenant, std::int64_t flag) {
    // Held until the keys are queued, so that none is loaded again behind its revocation.
    const auto users = co_await acquire_read_owned(tenant.service->authorized_users);
    for (const auto& [id, user] : *users) {
        // The list came before the service had an address, and will be loaded when it gets one.
        if (id.onion_address.empty()) continue;
        co_await queue_add_pub_key(network, id.onion_address, *tenant.organisation_id, id.username, user.public_key,
                                   flag);
    }
}

Task<Result<>> resync_all_services(const std::string& network, const Tenants& tenants) {
    const auto flag = draw_positive_sync_flag();
    if (!flag) co_return fail(flag.error());
    for (const auto& tenant : tenants) {
        if (tenant.service && tenant.organisation_id) co_await load_public_keys(network, tenant, *flag);
    }
    co_await queue_clear_old_pub_keys_flag(network, *flag);
    co_return ok;
}

Task<Result<>> resync_each_service(const std::string& network, const Tenants& tenants) {
    for (const auto& tenant : tenants) {
        if (!tenant.service || tenant.service->onion_address.empty() || !tenant.synchronised) continue;
        if (!tenant.organisation_id) {
            log.error("OrgId not set for service tenant {} - skipping public key resync", tenant.name);
            continue;
        }
        const auto flag = draw_positive_sync_flag();
        if (!flag) co_return fail(flag.error());
        co_await load_public_keys(network, tenant, *flag);
        co_await queue_clear_old_pub_keys_onion_flag(network, tenant.service->onion_address, *flag);
    }
    co_return ok;
}

}  // namespace

Task<Result<>> resync_user_private_keys(std::string network) {
    const auto keys = co_await services::lock_authentication_map();
    const auto users = co_await view_tenants(network, config::TenantType::user);
    if (all_user_transports_synchronised(users)) co_return co_await resync_all_users(network, users, *keys);
    co_return co_await resync_each_user(network, users, *keys);
}

Task<Result<>> resync_service_public_keys(std::string network) {
    const auto tenants = co_await view_tenants(network, config::TenantType::service);
    if (std::ranges::all_of(tenants, &TenantView::synchronised)) {
        co_return co_await resync_all_services(network, tenants);
    }
    co_return co_await resync_each_service(network, tenants);
}

}  // namespace user_agent::event_handler::control
