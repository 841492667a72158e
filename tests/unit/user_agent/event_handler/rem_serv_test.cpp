// What a manager's lists give a user tenant in the daemon, and what its REM_SERV takes from her: the services that it
// granted her, and nothing else.
#include <set>

#include "support/support.hpp"
#include "user_agent/event_handler/control/key_resynchronisation.hpp"
#include "user_agent/event_handler/transport/service_events.hpp"
#include "user_agent/services/keys.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/ipc/broadcast.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace user_agent::event_handler::transport {
namespace {

using namespace std::chrono_literals;
using network::connection::Mailbox;

const std::string corp = "corp.example";
const ListInfoService wiki{
    .onion_address = std::string(56, 'w') + ".onion", .clear_services = {{.text = "wiki.corp"}}, .virtual_port = 80};
// Published on this machine for another organisation's users: carol's manager never granted it to her.
const std::string intranet = std::string(56, 'i') + ".onion";

Task<ConnectionHandle> carol_logged_in() {
    (*co_await write_networks())[corp] = {
        .identifier = corp,
        .control_commands = network::protocol::control_commands::create_control_commands_connection(corp, 1)};
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = "carol",
        .tenant_type = config::TenantType::user,
        .document = {{"tenant_type", "user"}, {"network", corp}},
        .data = config::UserTenantData{.authentication_username = "carol"},
    });
    auto record = *create_transport("manager.onion", {}, tenant);
    TransportData transport = *transport_data(record);
    transport.organisation_id = "corp";
    record.protocol_data = std::move(transport);
    record.mailbox = std::make_shared<Mailbox>();
    const auto connection = make_locked<Connection>(std::move(record));
    (co_await write_tenant_data(tenant))->connection = connection;
    co_await config::register_tenant(tenant, 0);
    co_return connection;
}

/// The commands in the daemon's queue that were not there at the last call. A command may take the place of an unsent
/// one that says the same thing, so the queue need not grow.
Task<std::vector<std::string>> newly_queued(std::set<std::string>& seen) {
    std::vector<std::string> fresh;
    for (const auto& command : (co_await read_networks())->at(corp).command_queue) {
        if (seen.insert(command.raw_command).second) fresh.push_back(command.raw_command);
    }
    co_return fresh;
}

/// The addresses that the clients were told carol lost.
Json removed_for_clients(ipc::Broadcast::Reader& client) {
    Json removed = Json::array();
    while (const auto event = client.take_unread()) {
        for (const auto& service : Json::parse(event->payload)["data"]["hidden_services"]) {
            removed.push_back(service["onion_address"]);
        }
    }
    return removed;
}

Task<bool> has_key_for_wiki() {
    co_return (co_await services::lock_authentication_map())->entries.contains(wiki.onion_address);
}

ASYNC_TEST(RemServ, TakesOnlyWhatTheManagerGrantedAndIgnoresAnyOtherAddress) {
    const auto carol = co_await carol_logged_in();
    co_await handle_list_info(carol, {{wiki}});
    std::set<std::string> seen;
    std::ignore = co_await newly_queued(seen);
    CO_ASSERT(co_await has_key_for_wiki());

    // The daemon's word for a service would drop its users' public keys: nothing goes out for an address never granted.
    {
        const support::LogCapture log;
        ipc::Broadcast::Reader client{ipc::ipc_broadcast()};
        client.follow(std::nullopt, {"services_subscription"});
        co_await handle_rem_serv(carol, {{intranet}});
        EXPECT_THAT(co_await newly_queued(seen), testing::IsEmpty());
        EXPECT_TRUE(log.contains(fmt::format("Ignored \"{}\" in REM_SERV: tenant carol was not granted it", intranet)));
        // The clients hear of the cell as the manager sent it.
        EXPECT_EQ(removed_for_clients(client), Json::array({intranet}));
        EXPECT_TRUE(co_await has_key_for_wiki());
        EXPECT_EQ((co_await service_handler_read())->get_services().size(), 1u);
    }

    // A service whose names were all taken away is still granted by its key; beside it, the stranger is ignored.
    co_await handle_rem_clear(carol, {{wiki}});
    {
        ipc::Broadcast::Reader client{ipc::ipc_broadcast()};
        client.follow(std::nullopt, {"services_subscription"});
        co_await handle_rem_serv(carol, {{intranet, wiki.onion_address}});
        const auto lines = co_await newly_queued(seen);
        EXPECT_THAT(lines, testing::Contains("DEL_ZOLVANE_PUB_KEY_ONION " + wiki.onion_address));
        EXPECT_THAT(
            lines, testing::Contains(testing::StartsWith("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG corp carol ")));
        EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr(intranet))));
        EXPECT_EQ(removed_for_clients(client), Json::array({intranet, wiki.onion_address}));
        EXPECT_FALSE(co_await has_key_for_wiki());
    }
}

ASYNC_TEST(ListInfo, ARestatementWaitingForTheQueueLandsAfterTheGrantsKeysAndTheirClear) {
    const auto carol = co_await carol_logged_in();
    co_await handle_list_info(carol, {{wiki}});
    const ListInfoService docs{.onion_address = std::string(56, 'd') + ".onion",
                               .clear_services = {{.text = "docs.corp"}},
                               .virtual_port = 80};
    const auto control = (co_await read_networks())->at(corp).control_commands;
    {
        // The next list's first key waits here for the daemon's connection, holding the queue; a restatement of the
        // keys, as a login's, then waits for the queue.
        const auto held = co_await acquire_write_owned(control);
        spawn(handle_list_info(carol, {{wiki, docs}}));
        co_await sleep_for(10ms);
        spawn([]() -> Task<> { std::ignore = co_await control::resync_user_private_keys(corp); }());
        co_await sleep_for(10ms);
    }
    co_await sleep_for(50ms);

    // Between the list's keys and its clear, the restatement's key for wiki, under another flag, would go to that
    // clear: carol would have no key for wiki until her next list.
    const auto list_flag = (co_await services::lock_authentication_map())->entries.at(docs.onion_address).flag;
    const auto networks = co_await read_networks();
    const auto& queue = networks->at(corp).command_queue;
    std::vector<std::string> wanted;
    for (const auto& [name, key] : queue.state().private_keys) wanted.push_back(name.onion_address);
    EXPECT_THAT(wanted, testing::UnorderedElementsAre(wiki.onion_address, docs.onion_address));
    // The restatement came after the list's whole pass, and took its place.
    std::vector<std::string> lines;
    for (const auto& command : queue) lines.push_back(command.raw_command);
    EXPECT_THAT(lines, testing::ElementsAre(testing::StartsWith("ADD_ZOLVANE_PRIV_KEY " + docs.onion_address),
                                            testing::StartsWith("ADD_ZOLVANE_PRIV_KEY " + wiki.onion_address),
                                            testing::StartsWith("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG ")));
    EXPECT_THAT(lines, testing::Each(testing::Not(testing::EndsWith(fmt::format(" {}", list_flag)))));
}

ASYNC_TEST(ListInfo, ARestatementQueuedBeforeAnOlderGrantKeepsItsKeysBeforeItsClear) {
    const auto carol = co_await carol_logged_in();
    co_await handle_list_info(carol, {{wiki}});
    // What the daemon holds once the first list is carried out.
    auto daemon = (co_await read_networks())->at(corp).command_queue.state();
    const ListInfoService docs{.onion_address = std::string(56, 'd') + ".onion",
                               .clear_services = {{.text = "docs.corp"}},
                               .virtual_port = 80};
    {
        // The next list draws its flag, then waits here for the service table; a restatement of the keys, as a
        // login's, is queued meanwhile under a newer flag.
        const auto table = co_await service_handler_write();
        spawn(handle_list_info(carol, {{wiki, docs}}));
        co_await sleep_for(10ms);
        spawn([]() -> Task<> { std::ignore = co_await control::resync_user_private_keys(corp); }());
        co_await sleep_for(10ms);
    }
    co_await sleep_for(50ms);

    // The list's key for wiki comes after the restatement's clear: had the restatement's own key for wiki given way
    // to it, that clear would take carol's key for wiki from the daemon until the list's key was carried out.
    const auto networks = co_await read_networks();
    const auto& queue = networks->at(corp).command_queue;
    const auto holds_wiki = [&] {
        return std::ranges::any_of(daemon.private_keys,
                                   [](const auto& key) { return key.first.onion_address == wiki.onion_address; });
    };
    CO_ASSERT(holds_wiki());
    std::vector<std::string> lines;
    for (const auto& command : queue) {
        lines.push_back(command.raw_command);
        daemon.apply(network::protocol::control_commands::effect_of(command.raw_command));
        EXPECT_TRUE(holds_wiki()) << "after " << command.raw_command;
    }
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("ADD_ZOLVANE_PRIV_KEY " + docs.onion_address)));
    std::vector<std::string> wanted;
    for (const auto& [name, key] : queue.state().private_keys) wanted.push_back(name.onion_address);
    EXPECT_THAT(wanted, testing::UnorderedElementsAre(wiki.onion_address, docs.onion_address));
}

}  // namespace
}  // namespace user_agent::event_handler::transport
