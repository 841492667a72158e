// What the agent logs of a service that the daemon made for a tenant that no longer wants it.
#include "support/support.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;

// The daemon's answer reaches a tenant whose record holds the address but no connection. The
// handler is to queue a DEL_ONION, say so in the log, and take the address out of the record.
ASYNC_TEST(OnionEvents, AServiceMadeForATenantThatLostItsConnectionIsSaidToBeQueuedForDeletionNotDeleted) {
    const std::string network = "corp.example";
    const std::string address = std::string(56, 'a') + ".onion";
    (*co_await write_networks())[network] = {.identifier = network,
                                             .control_commands = create_control_commands_connection(network, 1)};
    const support::TemporaryFolder folder;
    // Its record took the address in, and then its connection went.
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = "web",
        .tenant_type = config::TenantType::service,
        .path = folder.write("web.conf", "{}"),
        .document = {{"tenant_type", "service"}, {"enabled", true}, {"network", network}},
        .data = config::ServiceTenantData{.onion_address = address, .ip = "10.0.0.5", .port = 8080},
    });
    co_await config::register_tenant(tenant);
    const HiddenServiceConfig service{.name = "web", .ip_address = "10.0.0.5", .ed25519_key = "k", .port = 8080};
    std::uint64_t request = 0;
    {
        // The turn lasts only for this block, so it is given up before the handler runs. The
        // request number is kept outside, because the event has to name the request that it
        // answers.
        const auto turn = co_await take_onion_turn(network, "web");
        request = turn.machine().queue_request({.service = service, .address = address}).request;
    }

    // Capturing starts after the set-up, so the checks below look at what is logged from the
    // handler's call on.
    const support::LogCapture log;
    co_await handle_add_onion_event(
        {.network = network, .onion_address = address, .service = service, .request = request});
    EXPECT_TRUE(log.contains(
        fmt::format("The onion service {} of tenant web is to be deleted: its DEL_ONION is queued.", address)));
    // Queued is not carried out: a line that claims the deletion as done would be wrong at this
    // point.
    EXPECT_FALSE(log.contains("is deleted."));
    EXPECT_TRUE((co_await read_tenant_data(tenant))->service()->onion_address.empty());
}

}  // namespace
}  // namespace user_agent::event_handler::control
