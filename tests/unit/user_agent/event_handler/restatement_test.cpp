// What a restatement of the daemon's state publishes, on a connection logged in for a while: not a login.
#include "support/support.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/event_handler/control/resynchronisation.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/network_folder_on_disk.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;
using network::connection::ConnectionState;
using network::connection::Mailbox;
using network::protocol::transport::AuthenticationStatus;
using network::protocol::transport::create_transport;
using network::protocol::transport::TransportData;
using network::protocol::transport::transport_data;

const std::string corp = "corp.example";

/// A service tenant whose manager has authenticated it on a live connection.
Task<TenantHandle> authenticated_service(const support::TemporaryFolder& folder, std::string name, std::string ip) {
    const auto tenant = make_locked<TenantConfig>(TenantConfig{
        .name = name,
        .tenant_type = config::TenantType::service,
        .path = folder.write(name + ".conf", "{}"),
        .document = {{"tenant_type", "service"},
                     {"enabled", true},
                     {"network", corp},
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

Task<std::vector<std::string>> queued_publications() {
    std::vector<std::string> lines;
    for (const auto& command : (co_await read_networks())->at(corp).command_queue) {
        if (command.raw_command.starts_with("ADD_ONION ")) lines.push_back(command.raw_command);
    }
    co_return lines;
}

ASYNC_TEST(Restatement, RepublishesOnlyTheServicesThatNobodyServesAndALoginRepublishesThemAll) {
    (*co_await write_networks())[corp] = {.identifier = corp,
                                          .control_commands = create_control_commands_connection(corp, 1)};
    const support::TemporaryFolder folder;
    const network::protocol::NetworkFolderOnDisk network_folder{corp};
    const auto web = co_await authenticated_service(folder, "web", "10.0.0.5");
    co_await authenticated_service(folder, "wiki", "10.0.0.6");

    // web serves: the daemon made its service and the tenant took it in. wiki's publication was left unanswered.
    const std::string address = std::string(56, 'a') + ".onion";
    const HiddenServiceConfig service{
        .name = "web", .ip_address = "10.0.0.5", .ed25519_key = "k", .port = 8080, .virtual_port = 80};
    std::uint64_t request = 0;
    {
        const auto turn = co_await take_onion_turn(corp, "web");
        request = turn.machine().queue_request({.service = service, .address = address}).request;
    }
    {
        const auto turn = co_await take_onion_turn(corp, "wiki");
        auto unanswered = service;
        unanswered.name = "wiki";
        unanswered.ip_address = "10.0.0.6";
        std::ignore = turn.machine().queue_request({.service = unanswered, .address = std::string(56, 'b') + ".onion"});
    }
    co_await handle_add_onion_event({.network = corp, .onion_address = address, .service = service, .request = request});
    CO_ASSERT((co_await read_tenant_data(web))->service()->onion_address == address);
    (*co_await write_networks())[corp].command_queue = CommandQueue{};

    const support::LogCapture log;
    co_await resync_after_control_connection(corp, Resynchronisation::restatement);
    EXPECT_THAT(co_await queued_publications(), testing::ElementsAre(testing::HasSubstr("Port=80,10.0.0.6:8080")));
    EXPECT_EQ((co_await read_tenant_data(web))->service()->onion_address, address);
    // Its transport, a stand-in that has not been through the manager's synchronisation, refuses the list's request.
    EXPECT_EQ(log.count("Failed to send list users request when re-declaring hidden service after reconnection success "
                        "with ZolvNet: Cannot send Cell with command number ListUsers as it is not an allowed command "
                        "from the current state"),
              1u);

    // A login cannot tell a daemon that has restarted from one that has not: it publishes every service again.
    (*co_await write_networks())[corp].command_queue = CommandQueue{};
    co_await resync_after_control_connection(corp);
    EXPECT_THAT(co_await queued_publications(),
                testing::UnorderedElementsAre(testing::HasSubstr("Port=80,10.0.0.5:8080"),
                                              testing::HasSubstr("Port=80,10.0.0.6:8080")));
}

}  // namespace
}  // namespace user_agent::event_handler::control
