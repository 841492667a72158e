// What the publication of a tenant's service queues for the daemon, and what it logs of it.
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

const std::string network = "corp.example";
const HiddenServiceConfig web{.name = "web", .ip_address = "10.0.0.5", .port = 8080, .virtual_port = 80};

/// Takes the first words of what is queued for the daemon.
Task<std::vector<std::string>> queued_words() {
    const auto networks = co_await write_networks();
    std::vector<std::string> words;
    for (const auto& command : std::exchange(networks->at(network).command_queue, {})) {
        words.push_back(command.raw_command.substr(0, command.raw_command.find(' ')));
    }
    co_return words;
}

ASYNC_TEST(OnionServices, AMoveSaysThatItsDeletionIsQueuedAndPausesOnlyWhenItIs) {
    (*co_await write_networks())[network] = {.identifier = network,
                                             .control_commands = create_control_commands_connection(network, 1)};
    auto turn = co_await take_onion_turn(network, "web");
    {
        const support::LogCapture log;
        const auto start = Clock::now();
        CO_ASSERT(co_await update_hidden_service(turn, std::string(56, 'a') + ".onion", web));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{100});
        EXPECT_EQ(co_await queued_words(), (std::vector<std::string>{"DEL_ONION", "ADD_ONION"}));
        EXPECT_TRUE(log.contains("DEL_ONION command queued for hidden service update on network 'corp.example'"));
    }
    // An address that cannot make a command line: the new service is published all the same.
    const support::LogCapture log;
    CO_ASSERT(co_await update_hidden_service(turn, "not an address", web));
    EXPECT_EQ(co_await queued_words(), std::vector<std::string>{"ADD_ONION"});
    EXPECT_TRUE(log.contains("Failed to queue DEL_ONION of not an address"));
    EXPECT_FALSE(log.contains("DEL_ONION command queued"));
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
