// How commands reach a network's queue: one pass's commands together, and a manager's cell of thousands of names
// without holding the strand.
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"

#include <random>

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

/// A network of its own for each test, with a connection for its commands that never logs in.
Task<std::string> install_network() {
    auto name = fmt::format("n{}.example", std::random_device{}());
    (*co_await write_networks())[name] = {.identifier = name,
                                          .control_commands = create_control_commands_connection(name, 1)};
    co_return name;
}

Task<Lines> queued_lines(const std::string& network) {
    const auto networks = co_await read_networks();
    Lines lines;
    for (const auto& command : networks->at(network).command_queue) lines.push_back(command.raw_command);
    co_return lines;
}

ASYNC_TEST(ControlCommands, ARestatementQueuedDuringAPassLandsAfterItNotWithinIt) {
    // A grant's key under its flag, then the clear of that flag: a login's restatement of alice's key under another
    // flag, queued between the two, would leave her key to the grant's clear.
    const auto network = co_await install_network();
    CO_ASSERT(co_await queue_add_priv_key(network, "o", "org", "alice", "K", 5));
    spawn([](std::string network) -> Task<> {
        std::ignore =
            co_await queue_from_state(network, [](const DaemonState&, const DaemonState&, const Unconfirmed&) {
                return Lines{"ADD_ZOLVANE_PRIV_KEY o org bob B 7",
                             "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org bob 7"};
            });
    }(network));
    CO_ASSERT(co_await queue_clear_old_priv_keys_username_org_flag(network, "org", "alice", 5));
    co_await sleep_for(10ms);
    EXPECT_EQ(
        co_await queued_lines(network),
        (Lines{"ADD_ZOLVANE_PRIV_KEY o org alice K 5", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 5",
               "ADD_ZOLVANE_PRIV_KEY o org bob B 7", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org bob 7"}));
}

ASYNC_TEST(ControlCommands, FortyThousandWithdrawalsOfOneCellLeaveTheStrandToOthers) {
    // As a manager's REM_USERS of 40,000 names queues them: one withdrawal each, yielding between names.
    constexpr int count = 40'000;
    const auto network = co_await install_network();
    struct Probe {
        bool done = false;
        bool stopped = false;
        Duration longest_wait{};
    };
    const auto probe = std::make_shared<Probe>();
    spawn([](std::shared_ptr<Probe> probe) -> Task<> {
        while (!probe->done) {
            const auto asked = Clock::now();
            co_await yield();
            probe->longest_wait = std::max<Duration>(probe->longest_wait, Clock::now() - asked);
        }
        probe->stopped = true;
    }(probe));
    const auto start = Clock::now();
    for (int user = 0; user < count; ++user) {
        co_await yield();
        CO_ASSERT(co_await queue_del_pub_key(network, "s", "org", fmt::format("u{}", user)));
    }
    const auto took = Clock::now() - start;
    probe->done = true;
    while (!probe->stopped) co_await yield();
    EXPECT_EQ((co_await queued_lines(network)).size(), static_cast<std::size_t>(count));
    using Milliseconds = std::chrono::duration<double, std::milli>;
    std::cout << fmt::format("Queued {} withdrawals in {:.0f} ms; another task waited {:.2f} ms at most.\n", count,
                             Milliseconds{took}.count(), Milliseconds{probe->longest_wait}.count());
    EXPECT_LT(probe->longest_wait, 1s);
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
