// The private keys that user tenants have been told to present to hidden services, so that they can be given again to
// a daemon that has forgotten them. Kept in memory only. Plain functions, used through the map's lock.
#pragma once

#include <compare>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zolvcore/prelude.hpp"

namespace zolvcore::config {

/// The name under which a daemon keeps a user's keys.
struct KeyOwner {
    std::string username;
    std::string organisation_id;

    auto operator<=>(const KeyOwner&) const = default;
};

struct AuthenticationEntry {
    std::string onion_address;
    KeyOwner owner;
    std::string key_base64;
    /// Marks the list that brought it.
    std::int64_t flag = 0;
    /// A tenant's user name changes with its certificate; this still leads to the keys of its earlier names.
    std::uint32_t tenant_id = 0;
};

struct AuthenticationMap {
    /// By onion address.
    std::map<std::string, AuthenticationEntry> entries;
};

/// The bytes of a user's key, public or private.
Result<Bytes> decode_authentication_key(std::string_view base64);

/// Replaces the entry of the same onion address. Fails, changing nothing, for a text that is no key.
Result<> auth_map_insert(AuthenticationMap& map, AuthenticationEntry entry);

std::vector<AuthenticationEntry> auth_map_select(const AuthenticationMap& map, const KeyOwner& owner);
std::vector<AuthenticationEntry> auth_map_select_by_organisation(const AuthenticationMap& map,
                                                                 std::string_view organisation_id);
std::set<KeyOwner> auth_map_owners(const AuthenticationMap& map, std::uint32_t tenant_id);

/// Leaves an entry alone that another tenant has put there since.
void auth_map_remove(AuthenticationMap& map, const std::string& onion_address, std::uint32_t tenant_id);
/// Removes the owner's entries that carry another flag.
void auth_map_drain(AuthenticationMap& map, const KeyOwner& owner, std::int64_t flag);

}  // namespace zolvcore::config
