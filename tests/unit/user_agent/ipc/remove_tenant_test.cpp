// Removing a service tenant: a portal while its manager's acceptance is still on its way, and an onion service whose
// tenant had lost its manager.
#include "support/support.hpp"
#include "user_agent/ipc/commands/commands.hpp"
#include "user_agent/tenant/network.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace user_agent::ipc::commands {
namespace {

using network::connection::Mailbox;
using network::protocol::transport::create_transport;
using zolvcore::tunnel::tunnels;

const zolvcore::tunnel::PortalService desk{
    .manager = "manager.onion",
    .server_host = "127.0.0.1",
    .server_port = 9,
    .uuid = "desk-uuid",
    .ip = "127.0.0.1",
    .port = 22,
    .token = "token",
};

/// Registered, and connecting to its manager.
Task<TenantHandle> connecting_portal(const Path& file) {
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = "desk",
        .tenant_type = config::TenantType::service,
        .path = file,
        .document = {{"tenant_type", "service"}, {"enabled", true}},
        .data = config::ServiceTenantData{.uuid = desk.uuid, .is_portal_service = true},
    });
    auto record = *create_transport(desk.manager, {}, tenant);
    record.mailbox = std::make_shared<Mailbox>();
    (co_await write_tenant_data(tenant))->connection = make_locked<Connection>(std::move(record));
    co_await config::register_tenant(tenant);
    co_return tenant;
}

Task<bool> is_in_tunnel() {
    co_return (co_await tunnels().move_tunnel_service(desk.uuid, desk.ip, desk.port)).has_value();
}

Task<bool> is_disabled(TenantHandle tenant) {
    co_return bool_member((co_await read_tenant_data(tenant))->document, "enabled") == false;
}

Task<bool> comes_true(std::function<Task<bool>()> condition) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (co_await condition()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return false;
}

/// Holds the file's turn until the disconnection waits for it to save the tenant, and takes it again behind that save.
/// The removal then waits for it before it marks the tenant, and the manager's acceptance comes meanwhile.
Task<> accept_during_removal(TenantHandle tenant, Path file, Turn held) {
    CO_ASSERT(co_await comes_true([&] { return is_disabled(tenant); }));
    held.release();
    const Turn behind_the_save = co_await config::take_tenant_file_turn(file);
    CO_ASSERT(co_await comes_true([]() -> Task<bool> { co_return !co_await is_in_tunnel(); }));
    co_await tunnels().publish_portal_service(desk);
}

Task<> remove_desk(Json& reply) {
    const Json data{{"tenant_type", "service"}, {"tenant_name", "desk"}};
    reply = co_await remove_tenant({.data = &data, .user = {}});
}

ASYNC_TEST(RemoveTenant, APortalAcceptedDuringItsRemovalLeavesTheTunnel) {
    const support::TemporaryFolder folder;
    const Path file = folder.write("desk.conf", "{}");
    const auto tenant = co_await connecting_portal(file);
    co_await tunnels().publish_portal_service(desk);
    Turn held = co_await config::take_tenant_file_turn(file);

    Json reply;
    std::vector<Task<>> tasks;
    tasks.push_back(remove_desk(reply));
    tasks.push_back(accept_during_removal(tenant, file, std::move(held)));
    co_await join_all(std::move(tasks));

    EXPECT_EQ(reply, (Json{{"removed", true}}));
    EXPECT_FALSE(co_await is_in_tunnel());
}

/// A published service tenant whose manager is gone: no connection, so its status is "disconnected", while the daemon
/// still serves the address that its record names.
Task<TenantHandle> unmanaged_service(const Path& file, std::string network, std::string onion_address) {
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = "intranet",
        .tenant_type = config::TenantType::service,
        .path = file,
        .document = {{"tenant_type", "service"}, {"enabled", true}, {"network", network}},
        .data =
            config::ServiceTenantData{
                .onion_address = std::move(onion_address), .ip = "10.0.0.5", .port = 8080, .virtual_port = 80},
    });
    co_await config::register_tenant(tenant);
    co_return tenant;
}

ASYNC_TEST(RemoveTenant, AServiceThatHadLostItsManagerIsDeletedFromTheDaemon) {
    const std::string network = "corp.example";
    const std::string address = std::string(56, 'a') + ".onion";
    // The network stays once its last tenant has gone, so that what was queued for its daemon can be read.
    const tenant::NetworkUse use{network};
    (*co_await write_networks())[network] = {
        .identifier = network,
        .control_commands = network::protocol::control_commands::create_control_commands_connection(network, 1)};
    const support::TemporaryFolder folder;
    co_await unmanaged_service(folder.write("intranet.conf", "{}"), network, address);

    const Json data{{"tenant_type", "service"}, {"tenant_name", "intranet"}};
    EXPECT_EQ(co_await remove_tenant({.data = &data, .user = {}}), (Json{{"removed", true}}));

    std::vector<std::string> queued;
    for (const auto& command : (co_await read_networks())->at(network).command_queue) {
        queued.push_back(command.raw_command);
    }
    EXPECT_THAT(queued,
                testing::IsSupersetOf({"DEL_ONION " + std::string(56, 'a'), "DEL_ZOLVANE_PUB_KEY_ONION " + address}));
}

}  // namespace
}  // namespace user_agent::ipc::commands
