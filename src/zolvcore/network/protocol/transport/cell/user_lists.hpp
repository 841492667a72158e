// The lists in which a manager names the users of a published service, and what they do to the tenant's map of them.
// Every text in a list ends with a NUL. A list with a fault yields nothing, not even what stands before the fault.
#pragma once

#include "zolvcore/network/protocol/transport/transport_event.hpp"

namespace zolvcore::network::protocol::transport::cell {

Result<std::vector<UserKeyPair>> parse_user_key_list(ByteView payload);
Result<std::vector<std::string>> parse_username_list(ByteView payload);

/// Adds or replaces a user. Fails, changing nothing, unless the key is 32 bytes in base64.
Result<> users_map_insert(config::AuthorizedUsersMap& users, config::AuthorizedUserId id, std::string public_key,
                          std::int64_t sync_flag);

/// Removes the users whom the list with this flag did not bring.
void users_map_retain(config::AuthorizedUsersMap& users, std::int64_t sync_flag);

/// A tenant has one onion address at a time, so its users go with it to the next.
void users_map_move_to(config::AuthorizedUsersMap& users, const std::string& onion_address);

}  // namespace zolvcore::network::protocol::transport::cell
