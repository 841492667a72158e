// The users whom a service tenant's manager currently allows in. Kept in memory only.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::config {

struct AuthorizedUserId {
    std::string onion_address;
    std::string username;
    std::string organisation_id;

    auto operator<=>(const AuthorizedUserId&) const = default;
};

struct AuthorizedUser {
    /// Marks the list that brought the user, so that those of older lists can be cleared.
    std::optional<std::int64_t> sync_flag;
    std::string public_key;  ///< As received, in base64.
    Bytes key_bytes;
};

using AuthorizedUsersMap = std::map<AuthorizedUserId, AuthorizedUser>;

}  // namespace zolvcore::config
