// Events that are handled when their connection no longer speaks for its tenant.
#include "support/support.hpp"
#include "user_agent/event_handler/transport/service_events.hpp"
#include "user_agent/event_handler/transport/tenant_events.hpp"
#include "user_agent/ipc/events.hpp"
#include "user_agent/services/keys.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/ipc/broadcast.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace user_agent::event_handler::transport {
namespace {

using network::connection::Mailbox;

const ListInfoService wiki{
    .onion_address = "wiki.onion", .clear_services = {{.text = "wiki.corp"}}, .virtual_port = 80};

struct LoggedInUser {
    TenantHandle tenant;
    ConnectionHandle connection;
};

/// Always with the id 0.
Task<LoggedInUser> log_in() {
    const auto tenant = make_locked<TenantConfig>(
        TenantConfig{.name = "alice", .tenant_type = config::TenantType::user, .data = config::UserTenantData{}});
    auto record = *create_transport("manager.onion", {}, tenant);
    TransportData transport = *transport_data(record);
    transport.organisation_id = "corp";
    record.protocol_data = std::move(transport);
    record.mailbox = std::make_shared<Mailbox>();

    const auto connection = make_locked<Connection>(std::move(record));
    (co_await write_tenant_data(tenant))->connection = connection;
    co_await config::register_tenant(tenant, 0);
    co_return LoggedInUser{tenant, connection};
}

Task<> close(LoggedInUser user) {
    return network::connection::close_with_no_reconnection(user.connection);
}

Task<> replace(LoggedInUser user) {
    (co_await write_tenant_data(user.tenant))->connection = make_locked<Connection>();
}

Task<> remove(LoggedInUser user) {
    (co_await write_tenant_data(user.tenant))->removed = true;
}

Task<> expect_nothing_granted() {
    const auto listed = (co_await service_handler_read())->get_services();
    EXPECT_TRUE(listed.empty());
    const auto keys = co_await services::lock_authentication_map();
    EXPECT_TRUE(keys->entries.empty());
}

ASYNC_TEST(LateEvents, GrantNothingAndAnnounceNothing) {
    for (const auto end : {close, replace, remove}) {
        const auto user = co_await log_in();
        CO_ASSERT(co_await transport_context_of_connection(user.connection));
        co_await end(user);
        // What an administrator's client could be sent: the tenant has no user of its own.
        ipc::Broadcast::Reader client{ipc::ipc_broadcast()};
        std::set<std::string> everything;
        for (const auto& [subscription, events] : ipc::subscription_table()) everything.insert(subscription);
        client.follow("root", everything);

        co_await handle_transport_connection(user.connection, {});
        co_await handle_list_info(user.connection, {{wiki}});
        co_await handle_new_serv(user.connection, {{wiki}});
        co_await handle_new_clear(user.connection, {{wiki}});

        co_await expect_nothing_granted();
        EXPECT_EQ(client.take_unread(), nullptr);
    }
}

ASYNC_TEST(LateEvents, AListThatWaitsForTheKeysDoesNotOutliveItsConnection) {
    const auto user = co_await log_in();
    auto keys = co_await services::lock_authentication_map();
    const auto close_meanwhile = [&]() -> Task<> {
        co_await close(user);
        keys.release();
    };

    std::vector<Task<>> tasks;
    tasks.push_back(handle_list_info(user.connection, {{wiki}}));
    tasks.push_back(close_meanwhile());
    co_await join_all(std::move(tasks));

    co_await expect_nothing_granted();
}

ASYNC_TEST(LateEvents, TakeNothingFromTheTenantThatHasTheIdNow) {
    const auto user = co_await log_in();
    co_await remove(user);
    std::ignore = (co_await service_handler_write())
                      ->add_service({.onion_address = wiki.onion_address,
                                     .description = {.virtual_port = 80},
                                     .address = "wiki.corp",
                                     .tenant_id = 0});

    co_await handle_list_info(user.connection, {});
    co_await handle_rem_clear(user.connection, {{wiki}});
    co_await handle_rem_serv(user.connection, {{wiki.onion_address}});

    const auto listed = (co_await service_handler_read())->get_services();
    EXPECT_EQ(listed.size(), 1);
}

}  // namespace
}  // namespace user_agent::event_handler::transport
