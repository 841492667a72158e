// What a service tenant that serves keeps in the daemon: when the daemon is told its state again on a connection logged
// in for a while, which is not a login, and when its manager kicks it out.
#include "support/support.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/event_handler/control/resynchronisation.hpp"
#include "user_agent/event_handler/transport/tenant_events.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/network_folder_on_disk.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using network::connection::ConnectionState;
using network::connection::Mailbox;
using network::protocol::transport::AuthenticationStatus;
using network::protocol::transport::create_transport;
using network::protocol::transport::transport_data;
using network::protocol::transport::TransportData;

const std::string served_address = std::string(56, 'a') + ".onion";

/// A service tenant whose manager has authenticated it on a live connection.
Task<TenantHandle> authenticated_service(const support::TemporaryFolder& folder, const std::string& network,
                                         std::string name, std::string ip) {
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = name,
        .tenant_type = config::TenantType::service,
        .path = folder.write(name + ".conf", "{}"),
        .document = {{"tenant_type", "service"},
                     {"enabled", true},
                     {"network", network},
                     {"ip_address", ip},
                     {"port", 8080},
                     {"virtual_port", 80}},
        .data = config::ServiceTenantData{.name = name, .ip = ip, .port = 8080, .virtual_port = 80},
    });
    auto record = *create_transport("manager.onion", {}, tenant);
    TransportData transport = *transport_data(record);
    transport.status = AuthenticationStatus::authenticated;
    record.protocol_data = std::move(transport);
    record.state = ConnectionState::established;
    record.mailbox = std::make_shared<Mailbox>();
    (co_await write_tenant_data(tenant))->connection = make_locked<Connection>(std::move(record));
    co_await config::register_tenant(tenant);
    co_return tenant;
}

Task<std::vector<std::string>> queued(const std::string& network) {
    std::vector<std::string> lines;
    for (const auto& command : (co_await read_networks())->at(network).command_queue)
        lines.push_back(command.raw_command);
    co_return lines;
}

Task<std::vector<std::string>> queued_publications(const std::string& network) {
    auto lines = co_await queued(network);
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("ADD_ONION "); });
    co_return lines;
}

Task<> add_network(const std::string& network) {
    (*co_await write_networks())[network] = {.identifier = network,
                                             .control_commands = create_control_commands_connection(network, 1)};
}

/// The tenant's publication at the address, as `authenticated_service` describes it: the daemon's answer taken in if
/// `answered`, else left unanswered.
Task<> publish(const std::string& network, const std::string& name, std::string ip, const std::string& address,
               bool answered) {
    const HiddenServiceConfig service{
        .name = name, .ip_address = std::move(ip), .ed25519_key = "k", .port = 8080, .virtual_port = 80};
    std::uint64_t request = 0;
    {
        const auto turn = co_await take_onion_turn(network, name);
        request = turn.machine().queue_request({.service = service, .address = address}).request;
    }
    if (answered) {
        co_await handle_add_onion_event(
            {.network = network, .onion_address = address, .service = service, .request = request});
    }
}

ASYNC_TEST(Restatement, RepublishesOnlyTheServicesThatNobodyServesAndALoginRepublishesThemAll) {
    const std::string corp = "corp.example";
    const support::TemporaryFolder folder;
    const network::protocol::NetworkFolderOnDisk network_folder{corp};
    co_await add_network(corp);
    // web serves: the daemon made its service and the tenant took it in. wiki's publication was left unanswered.
    const auto web = co_await authenticated_service(folder, corp, "web", "10.0.0.5");
    co_await authenticated_service(folder, corp, "wiki", "10.0.0.6");
    co_await publish(corp, "web", "10.0.0.5", served_address, true);
    co_await publish(corp, "wiki", "10.0.0.6", std::string(56, 'b') + ".onion", false);
    CO_ASSERT((co_await read_tenant_data(web))->service()->onion_address == served_address);
    (*co_await write_networks())[corp].command_queue = CommandQueue{};

    const support::LogCapture log;
    co_await resync_after_control_connection(corp, Resynchronisation::restatement);
    EXPECT_THAT(co_await queued_publications(corp), testing::ElementsAre(testing::HasSubstr("Port=80,10.0.0.6:8080")));
    EXPECT_EQ((co_await read_tenant_data(web))->service()->onion_address, served_address);
    // Its transport, a stand-in that has not been through the manager's synchronisation, refuses the list's request.
    EXPECT_EQ(log.count("Failed to send list users request when re-declaring hidden service after reconnection success "
                        "with ZolvNet: Cannot send Cell with command number ListUsers as it is not an allowed command "
                        "from the current state"),
              1u);

    // A login cannot tell a daemon that has restarted from one that has not: it publishes every service again, but for
    // one whose publication anew still waits in the queue, which stands for the login's own.
    co_await resync_after_control_connection(corp);
    EXPECT_THAT(co_await queued_publications(corp),
                testing::UnorderedElementsAre(testing::HasSubstr("Port=80,10.0.0.5:8080"),
                                              testing::HasSubstr("Port=80,10.0.0.6:8080")));
}

ASYNC_TEST(KickOut, WithdrawsTheServicesPublicKeysAndKeepsItUp) {
    const std::string kick = "kick.example";
    const support::TemporaryFolder folder;
    const network::protocol::NetworkFolderOnDisk network_folder{kick};
    co_await add_network(kick);
    const auto shop = co_await authenticated_service(folder, kick, "shop", "10.0.0.7");
    co_await publish(kick, "shop", "10.0.0.7", served_address, true);
    (*co_await write_networks())[kick].command_queue = CommandQueue{};
    const auto connection = (co_await read_tenant_data(shop))->connection;

    co_await transport::handle_kick_out(connection,
                                        {network::protocol::transport::KickOutReason::too_many_connections});
    // Nothing would tell it of a revocation, so its service is to let nobody in.
    EXPECT_THAT(co_await queued(kick), testing::ElementsAre("DEL_ZOLVANE_PUB_KEY_ONION " + served_address));
    EXPECT_EQ((co_await read_tenant_data(shop))->service()->onion_address, served_address);
}

}  // namespace
}  // namespace user_agent::event_handler::control
