#include "user_agent/services/keys.hpp"

#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"

namespace user_agent::services {
namespace {

using namespace network::protocol::control_commands;

constexpr logging::Target log{"user_agent::services::services"};

}  // namespace

Task<WriteGuard<config::AuthenticationMap>> lock_authentication_map(Where where) {
    auto map = (co_await read_repository(where))->authentication_map;
    co_return co_await acquire_write_owned(std::move(map), where);
}

void add_private_keys(KeyPass& pass, const std::vector<config::AuthenticationEntry>& keys, std::int64_t flag) {
    for (const auto& key : keys) {
        pass.add_priv_key(key.onion_address, key.owner.organisation_id, key.owner.username, key.key_base64, flag);
    }
}

Task<> load_private_keys(std::string network, std::vector<config::AuthenticationEntry> keys, std::int64_t flag) {
    KeyPass pass;
    add_private_keys(pass, keys, flag);
    co_await queue_key_pass(std::move(network), std::move(pass));
}

Task<> reload_private_keys(std::string network, const config::AuthenticationMap& map, config::KeyOwner owner) {
    const auto flag = draw_positive_sync_flag();
    if (!flag) {
        log.error("Unable to withdraw a key of {}: {}", owner.username, flag.error());
        co_return;
    }
    KeyPass pass;
    add_private_keys(pass, auth_map_select(map, owner), *flag);
    pass.clear_old_priv_keys_username_org_flag(owner.organisation_id, owner.username, *flag);
    co_await queue_key_pass(std::move(network), std::move(pass));
}

Task<> withdraw_private_keys(std::string network, std::uint32_t tenant_id, std::optional<config::KeyOwner> owner) {
    // No key carries a new flag, so all of them count as old.
    const auto flag = draw_positive_sync_flag();
    if (!flag) {
        log.error("Unable to withdraw the keys of tenant {}: {}", tenant_id, flag.error());
        co_return;
    }
    const auto map = co_await lock_authentication_map();
    auto owners = auth_map_owners(*map, tenant_id);
    if (owner) owners.insert(std::move(*owner));
    for (const auto& name : owners) {
        auth_map_drain(*map, name, *flag);
        co_await queue_clear_old_priv_keys_username_org_flag(network, name.organisation_id, name.username, *flag);
    }
}

}  // namespace user_agent::services
