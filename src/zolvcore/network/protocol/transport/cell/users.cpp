// Keeps the users who may reach a published service in step with its manager: in the tenant's map always, and in the
// daemon once the full list has come.
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"
#include "zolvcore/network/protocol/control_commands/sync_flag.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/cell/user_lists.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using namespace cell;
using namespace control_commands;
using config::AuthorizedUserId;
using config::AuthorizedUsersMap;

constexpr logging::Target list_log{"zolvcore::network::protocol::transport::cell::list_users::list_users"};
constexpr logging::Target new_log{"zolvcore::network::protocol::transport::cell::new_users::new_users"};
constexpr logging::Target rem_log{"zolvcore::network::protocol::transport::cell::rem_users::rem_users"};

/// One change to a service's users, from the map to the last command for the daemon.
struct ServiceUserContext {
    /// Keeps the changes of one tenant apart, so that no key is loaded again behind its revocation.
    Turn turn;
    std::string organisation_id;
    bool synchronised = false;
    std::uint32_t tenant_id = 0;
    std::string network;
    std::string onion_address;
    /// The address on file, when this process has taken in no service for the tenant.
    std::string spared;
    Shared<AuthorizedUsersMap> users;
    std::int64_t sync_flag = 0;

    AuthorizedUserId id_of(const std::string& username) const { return {onion_address, username, organisation_id}; }
    /// A service has no onion address until the daemon has answered, in this process or the last; its keys are loaded
    /// then.
    bool reaches_daemon() const { return synchronised && !onion_address.empty(); }
};

Task<Result<>> read_user_context(const TransportContext& transport, ServiceUserContext& context) {
    const auto connection = co_await read_connection(transport.connection);
    const auto* data = connection->data<TransportData>();
    if (!data) co_return fail("Transport data unavailable");
    if (!transport.tenant) co_return fail("Tenant reference could not be upgraded");
    if (!data->organisation_id) co_return fail("Organisation ID not set");

    const auto tenant = co_await read_tenant_data(transport.tenant);
    // Its removal has cleared its keys from the daemon, or is about to.
    if (tenant->removed) co_return fail("Tenant reference could not be upgraded");
    const auto network = get_network_key(*tenant);
    if (!network) co_return fail("Network identifier not set for tenant {}", tenant->name);
    const auto* service = tenant->service();
    if (!service) co_return fail("TenantData is not Service type for tenant {}", tenant->name);

    const auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, *network);
    if (!entry) co_return fail("NetworkEntry not found for identifier: {}", *network);
    if (!entry->control_commands) co_return fail("ZolvNet connection not available for {}", *network);

    context.organisation_id = *data->organisation_id;
    context.synchronised = data->synchronised;
    context.tenant_id = tenant->id;
    context.network = *network;
    context.onion_address = service->onion_address;
    if (context.onion_address.empty()) context.spared = config::get_last_onion_address(*tenant);
    context.users = service->authorized_users;
    co_return ok;
}

Task<Result<ServiceUserContext>> begin_change(const TransportContext& transport) {
    static KeyedMutex turns;

    const auto sync_flag = draw_sync_flag();
    if (!sync_flag) co_return fail(sync_flag.error());
    ServiceUserContext context{.sync_flag = *sync_flag};
    context.turn = co_await turns.lock(transport.tenant_name);
    if (const auto read = co_await read_user_context(transport, context); !read) co_return fail(read.error());
    // Before this process has taken in a service, the one that the last process published serves the users until the
    // new one has their keys, unless its deletion has been asked for since.
    if (!context.spared.empty()) {
        const auto onions = co_await take_kept_onion_turn(context.network, transport.tenant_name);
        if (!onions || onions->ledger().holds(context.spared)) context.onion_address = std::move(context.spared);
    }

    users_map_move_to(*co_await acquire_write_owned(context.users), context.onion_address);
    co_return context;
}

/// Yields the users whose keys were taken.
Task<std::vector<UserKeyPair>> insert_users(const ServiceUserContext& context, const std::vector<UserKeyPair>& users) {
    const auto map = co_await acquire_write_owned(context.users);
    std::vector<UserKeyPair> inserted;
    for (const UserKeyPair& user : users) {
        if (const auto done =
                users_map_insert(*map, context.id_of(user.username), user.public_key, context.sync_flag)) {
            inserted.push_back(user);
        } else {
            new_log.error("Failed to insert user {} into map: {}", user.username, done.error());
        }
    }
    co_return inserted;
}

/// Makes the daemon's keys for the service exactly those of the map.
Task<> replace_daemon_keys(const ServiceUserContext& context) {
    if (!context.reaches_daemon()) co_return;
    KeyPass pass;
    for (const auto& [id, user] : *co_await acquire_read_owned(context.users)) {
        pass.add_pub_key(id.onion_address, id.organisation_id, id.username, user.public_key, context.sync_flag);
    }
    pass.clear_old_pub_keys_onion_flag(context.onion_address, context.sync_flag);
    co_await queue_key_pass(context.network, std::move(pass));
}

Task<Result<>> replace_users(const ReceivedCell& cell, std::vector<UserKeyPair> users) {
    auto context = co_await begin_change(cell);
    if (!context) co_return fail(context.error());
    context->synchronised = co_await update_transport(cell, [](TransportData& data) { data.synchronised = true; });
    if (!context->synchronised) {
        list_log.error("Failed to mark service transport as synchronized because transport data is unavailable");
        co_return fail("Transport data unavailable");
    }

    co_await insert_users(*context, users);
    users_map_retain(*co_await acquire_write_owned(context->users), context->sync_flag);
    co_await replace_daemon_keys(*context);
    context->turn.release();

    co_await publish_transport_event(
        cell.connection, event::ListUsers{std::to_string(context->tenant_id), std::move(users), context->sync_flag});
    list_log.debug("LIST_USERS: Event published. cell processing completed.");
    co_return ok;
}

Task<Result<>> add_users(const ReceivedCell& cell, const std::vector<UserKeyPair>& users) {
    const auto context = co_await begin_change(cell);
    if (!context) co_return fail(context.error());

    const auto inserted = co_await insert_users(*context, users);
    if (!context->reaches_daemon()) co_return ok;
    for (const UserKeyPair& user : inserted) {
        // One manager's cell may name thousands of users, each key a command of its own: the strand's other tasks
        // run between them.
        co_await yield();
        co_await queue_add_pub_key(context->network, context->onion_address, context->organisation_id, user.username,
                                   user.public_key, context->sync_flag);
    }
    co_return ok;
}

Task<Result<>> remove_users(const ReceivedCell& cell, const std::vector<std::string>& usernames) {
    const auto context = co_await begin_change(cell);
    if (!context) co_return fail(context.error());
    {
        const auto map = co_await acquire_write_owned(context->users);
        for (const auto& username : usernames) map->erase(context->id_of(username));
    }
    if (!context->reaches_daemon()) co_return ok;
    for (const auto& username : usernames) {
        // As for NEW_USERS: each withdrawal stands alone, and the strand's other tasks run between them.
        co_await yield();
        co_await queue_del_pub_key(context->network, context->onion_address, context->organisation_id, username);
    }
    co_return ok;
}

Task<Result<>> handle_new_users(const ReceivedCell& cell) {
    new_log.debug("Handling NEW_USERS pushed cell on channel {}", cell.channel);
    const auto users = parse_user_key_list(cell.payload);
    if (!users) {
        new_log.error("Failed to parse NEW_USERS response payload on channel {}: {}", cell.channel, users.error());
        co_return fail(users.error());
    }
    new_log.info("Successfully parsed {} users from NEW_USERS cell on channel {}.", users->size(), cell.channel);

    const auto added = co_await add_users(cell, *users);
    if (added) {
        new_log.info("Successfully processed NEW_USERS push cell on channel {}.", cell.channel);
    } else {
        new_log.error("Error processing NEW_USERS for tenant: {}", added.error());
    }
    co_return added;
}

Task<Result<>> handle_rem_users(const ReceivedCell& cell) {
    rem_log.debug("Handling REM_USERS response cell on channel {}", cell.channel);
    const auto usernames = parse_username_list(cell.payload);
    if (!usernames) {
        rem_log.error("Failed to parse REM_USERS response payload on channel {}: {}", cell.channel, usernames.error());
        co_return fail(usernames.error());
    }
    rem_log.info("Successfully parsed {} users from REM_USERS response on channel {}.", usernames->size(),
                 cell.channel);

    const auto removed = co_await remove_users(cell, *usernames);
    if (removed) {
        rem_log.info("Successfully processed REM_USERS response on channel {}.", cell.channel);
    } else {
        rem_log.error("Error processing REM_USERS for tenant: {}", removed.error());
    }
    co_return removed;
}

Task<> send_users_ack(const ReceivedCell& push, const Result<>& handled) {
    auto answer = handled ? Bytes{accepted} : ByteWriter{}.u8(refused).text(handled.error().text).take();
    return send_cell(push.connection, push.command, std::move(answer));
}

}  // namespace

Task<Result<>> send_list_users_request(ConnectionHandle connection) {
    list_log.debug("Sending LIST_USERS request cell on channel 0");
    auto sent = co_await try_send_cell(connection, CellCommand::list_users);
    list_log.info("LIST_USERS request cell sent (or attempted to be sent) successfully on channel 0.");
    co_return sent;
}

Task<bool> move_authorized_users_to_onion_address(ConnectionHandle connection) {
    const auto transport = co_await transport_context(connection);
    if (!transport) co_return false;
    // This fails only before the first list can have been applied, and that list will find the new address by itself.
    const auto context = co_await begin_change(*transport);
    if (!context) co_return false;
    co_await replace_daemon_keys(*context);
    co_return context->reaches_daemon();
}

Task<Outcome> cell::list_users_cell_handler(const ReceivedCell& cell) {
    list_log.debug("Handling LIST_USERS response cell on channel {}", cell.channel);
    auto users = parse_user_key_list(cell.payload);
    if (!users) {
        list_log.error("Failed to parse LIST_USERS response payload on channel {}: {}", cell.channel, users.error());
        co_return Outcome::carry_on;
    }
    list_log.info("Successfully parsed {} users from LIST_USERS response on channel {}.", users->size(), cell.channel);

    const auto replaced = co_await replace_users(cell, std::move(*users));
    if (replaced) {
        list_log.info("Successfully processed LIST_USERS response on channel {}.", cell.channel);
    } else {
        list_log.error("Error processing LIST_USERS for tenant: {}", replaced.error());
    }
    co_return Outcome::carry_on;
}

Task<Outcome> cell::new_users_cell_handler(const ReceivedCell& cell) {
    const auto handled = co_await handle_new_users(cell);
    const std::string_view answer = handled ? "ACK" : "NACK";
    new_log.debug("Sending {} for NEW_USERS on channel {}", answer, cell.channel);
    co_await send_users_ack(cell, handled);
    new_log.debug("{} for NEW_USERS sent on channel {}. new users cell handled.", answer, cell.channel);
    co_return Outcome::carry_on;
}

Task<Outcome> cell::rem_users_cell_handler(const ReceivedCell& cell) {
    const auto handled = co_await handle_rem_users(cell);
    rem_log.debug("Sending {} for REM_USERS on channel {}", handled ? "ACK" : "NACK", cell.channel);
    co_await send_users_ack(cell, handled);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
