#include "zolvcore/config/authentication_map.hpp"

#include "base/crypto.hpp"

namespace zolvcore::config {
namespace {

constexpr std::size_t key_size = 32;

std::vector<AuthenticationEntry> select(const AuthenticationMap& map, std::predicate<const KeyOwner&> auto matches) {
    std::vector<AuthenticationEntry> selected;
    for (const auto& [onion_address, entry] : map.entries) {
        if (matches(entry.owner)) selected.push_back(entry);
    }
    return selected;
}

}  // namespace

Result<Bytes> decode_authentication_key(std::string_view base64) {
    auto key = from_base64(base64);
    if (!key) return fail("Unable to decode base64 cryptographic key");
    if (key->size() != key_size) {
        return fail("Expected a 32-bytes long value after base64 decoding but result size is {} bytes", key->size());
    }
    return key;
}

Result<> auth_map_insert(AuthenticationMap& map, AuthenticationEntry entry) {
    if (const auto key = decode_authentication_key(entry.key_base64); !key) return fail(key.error());
    auto& slot = map.entries[entry.onion_address];
    slot = std::move(entry);
    return ok;
}

std::vector<AuthenticationEntry> auth_map_select(const AuthenticationMap& map, const KeyOwner& owner) {
    return select(map, [&](const KeyOwner& other) { return other == owner; });
}

std::vector<AuthenticationEntry> auth_map_select_by_organisation(const AuthenticationMap& map,
                                                                 std::string_view organisation_id) {
    return select(map, [&](const KeyOwner& owner) { return owner.organisation_id == organisation_id; });
}

std::set<KeyOwner> auth_map_owners(const AuthenticationMap& map, std::uint32_t tenant_id) {
    std::set<KeyOwner> owners;
    for (const auto& [onion_address, entry] : map.entries) {
        if (entry.tenant_id == tenant_id) owners.insert(entry.owner);
    }
    return owners;
}

void auth_map_remove(AuthenticationMap& map, const std::string& onion_address, std::uint32_t tenant_id) {
    const auto found = map.entries.find(onion_address);
    if (found != map.entries.end() && found->second.tenant_id == tenant_id) map.entries.erase(found);
}

void auth_map_drain(AuthenticationMap& map, const KeyOwner& owner, std::int64_t flag) {
    std::erase_if(map.entries,
                  [&](const auto& item) { return item.second.owner == owner && item.second.flag != flag; });
}

}  // namespace zolvcore::config
