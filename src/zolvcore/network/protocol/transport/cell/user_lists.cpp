#include "zolvcore/network/protocol/transport/cell/user_lists.hpp"

#include "base/text.hpp"
#include "zolvcore/config/authentication_map.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

Result<std::string> take_text(ByteReader& reader, std::string_view list, std::string_view field) {
    const auto bytes = reader.take_until(0);
    if (!bytes) return fail("Malformed {} list: {} not null-terminated", list, field);
    if (const auto checked = check_utf8(text_of(*bytes)); !checked) {
        return fail("Payload format error: Invalid UTF-8 in {}: {}", field, checked.error());
    }
    return std::string{text_of(*bytes)};
}

}  // namespace

Result<std::vector<UserKeyPair>> parse_user_key_list(ByteView payload) {
    std::vector<UserKeyPair> users;
    for (ByteReader reader{payload}; !reader.empty();) {
        auto username = take_text(reader, "user/key", "username");
        if (!username) return fail(username.error());
        if (reader.empty()) return fail("Malformed user/key list: public key missing after username");
        auto public_key = take_text(reader, "user/key", "public key");
        if (!public_key) return fail(public_key.error());
        users.push_back({std::move(*username), std::move(*public_key)});
    }
    return users;
}

Result<std::vector<std::string>> parse_username_list(ByteView payload) {
    std::vector<std::string> usernames;
    for (ByteReader reader{payload}; !reader.empty();) {
        auto username = take_text(reader, "username", "username");
        if (!username) return fail(username.error());
        usernames.push_back(std::move(*username));
    }
    return usernames;
}

Result<> users_map_insert(config::AuthorizedUsersMap& users, config::AuthorizedUserId id, std::string public_key,
                          std::int64_t sync_flag) {
    auto key = config::decode_authentication_key(public_key);
    if (!key) return fail(key.error());
    users[std::move(id)] = {sync_flag, std::move(public_key), std::move(*key)};
    return ok;
}

void users_map_retain(config::AuthorizedUsersMap& users, std::int64_t sync_flag) {
    std::erase_if(users, [&](const auto& entry) { return entry.second.sync_flag != sync_flag; });
}

void users_map_move_to(config::AuthorizedUsersMap& users, const std::string& onion_address) {
    if (users.empty() || users.begin()->first.onion_address == onion_address) return;
    for (auto& [id, user] : std::exchange(users, {})) {
        users[{onion_address, id.username, id.organisation_id}] = std::move(user);
    }
}

}  // namespace zolvcore::network::protocol::transport::cell
