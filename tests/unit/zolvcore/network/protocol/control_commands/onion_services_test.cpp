// What the publication of a tenant's service queues for the daemon, and what it logs of it.
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

#include <random>

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/network_folder_on_disk.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

const HiddenServiceConfig web{.name = "web", .ip_address = "10.0.0.5", .port = 8080, .virtual_port = 80};

/// A network of its own for each test, with a connection for its commands, and its folder unless said otherwise.
class Network {
public:
    explicit Network(bool with_folder = true)
        : name_(fmt::format("n{}.example", std::random_device{}())), folder_(name_, with_folder) {}

    const std::string& name() const { return name_; }
    void make_folder() const { folder_.make(); }
    std::string record() const {
        return read_file(folder_.path() / networks_handler::onion_services_file_name).value_or("");
    }

    Task<> install() const {
        (*co_await write_networks())[name_] = {.identifier = name_,
                                               .control_commands = create_control_commands_connection(name_, 1)};
    }

private:
    std::string name_;
    NetworkFolderOnDisk folder_;
};

/// Takes the first words of what is queued for the daemon.
Task<std::vector<std::string>> queued_words(std::string network) {
    const auto networks = co_await write_networks();
    std::vector<std::string> words;
    for (const auto& command : std::exchange(networks->at(network).command_queue, {})) {
        words.push_back(command.raw_command.substr(0, command.raw_command.find(' ')));
    }
    co_return words;
}

ASYNC_TEST(OnionServices, AMoveSaysThatItsDeletionIsQueuedAndPausesOnlyWhenItIs) {
    const Network network;
    co_await network.install();
    auto turn = co_await take_onion_turn(network.name(), "web");
    {
        const support::LogCapture log;
        const auto start = Clock::now();
        CO_ASSERT(co_await update_hidden_service(turn, std::string(56, 'a') + ".onion", web));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{100});
        EXPECT_EQ(co_await queued_words(network.name()), (std::vector<std::string>{"DEL_ONION", "ADD_ONION"}));
        EXPECT_TRUE(log.contains(
            fmt::format("DEL_ONION command queued for hidden service update on network '{}'", network.name())));
    }
    // An address that cannot make a command line: the new service is published all the same.
    const support::LogCapture log;
    CO_ASSERT(co_await update_hidden_service(turn, "not an address", web));
    EXPECT_EQ(co_await queued_words(network.name()), std::vector<std::string>{"ADD_ONION"});
    EXPECT_TRUE(log.contains("Failed to queue DEL_ONION of not an address"));
    EXPECT_FALSE(log.contains("DEL_ONION command queued"));
}

ASYNC_TEST(OnionServices, APublicationWhoseAddressCannotBeSavedSendsNothing) {
    // The network's folder is missing: a later run would not know what the ADD_ONION made, so it goes out not at all,
    // nor does the deletion of the service that it was to replace.
    const Network network{false};
    co_await network.install();
    const std::string running = std::string(56, 'a') + ".onion";
    {
        auto turn = co_await take_onion_turn(network.name(), "web");
        const support::LogCapture log;
        const auto published = co_await update_hidden_service(turn, running, web);
        CO_ASSERT(!published);
        EXPECT_TRUE(published.error().text.contains("is not published")) << published.error().text;
        EXPECT_TRUE(log.contains("Unable to save the onion services' record"));
        EXPECT_TRUE((co_await queued_words(network.name())).empty());
        EXPECT_TRUE(turn.ledger().may_hold().empty());
    }
    // Once it can be saved, the next publication goes out, its address on disk first; the turn was let go.
    network.make_folder();
    auto turn = co_await take_onion_turn(network.name(), "web");
    CO_ASSERT(co_await update_hidden_service(turn, running, web));
    EXPECT_EQ(co_await queued_words(network.name()), (std::vector<std::string>{"DEL_ONION", "ADD_ONION"}));
    const auto made = turn.ledger().remade_by(turn.ledger().deletion_mark());
    CO_ASSERT(made.has_value());
    EXPECT_TRUE(network.record().contains(*made)) << network.record();
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
