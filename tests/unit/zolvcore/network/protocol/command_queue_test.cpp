// Which unsent commands give way to later ones, and what a daemon that leaves a command unanswered costs.
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include "support/support.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines lines_of(const CommandQueue& queue) {
    Lines lines;
    for (const auto& command : queue) lines.push_back(command.raw_command);
    return lines;
}

void push(CommandQueue& queue, const Lines& lines) {
    for (const auto& line : lines) std::ignore = queue.push_back({line, {}});
}

/// Writes the front on the present connection and answers it.
std::string answer(CommandQueue& queue, std::string_view reply = "250 OK\r\n") {
    queue.claim_front();
    queue.note_front_written();
    return queue.pop_front(reply).raw_command;
}

TEST(CommandQueue, AnUnsentCommandGivesWayOnlyToOneThatSaysAtLeastAsMuch) {
    struct Case {
        Lines queued;  ///< Earlier, then later, with flags drawn in order of their numbers.
        Lines left;
    };
    // Flags 1 and 2 were drawn before the first command was queued, 3 and 4 after it.
    const Case cases[] = {
        // The same setting, a newer value.
        {{"DISABLE_ZOLVANE_AUTHENTICATION", "ENABLE_ZOLVANE_AUTHENTICATION"}, {"ENABLE_ZOLVANE_AUTHENTICATION"}},
        {{"SETCONF HTTPSProxy=a:1", "SETCONF Socks5Proxy=b:2"}, {"SETCONF HTTPSProxy=a:1", "SETCONF Socks5Proxy=b:2"}},
        {{"ADD_ZOLVANE_PRIV_KEY o org u K 1", "ADD_ZOLVANE_PRIV_KEY o org u L 3"},
         {"ADD_ZOLVANE_PRIV_KEY o org u L 3"}},
        {{"ADD_ZOLVANE_PRIV_KEY o org u K 1", "ADD_ZOLVANE_PRIV_KEY p org u K 3"},
         {"ADD_ZOLVANE_PRIV_KEY o org u K 1", "ADD_ZOLVANE_PRIV_KEY p org u K 3"}},
        // A key gives way to a withdrawal that spares nothing, not to one that spares a flag.
        {{"ADD_ZOLVANE_PUB_KEY o org u K 1", "DEL_ZOLVANE_PUB_KEY_ONION o"}, {"DEL_ZOLVANE_PUB_KEY_ONION o"}},
        {{"ADD_ZOLVANE_PUB_KEY o org u K 1", "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 3"},
         {"ADD_ZOLVANE_PUB_KEY o org u K 1", "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 3"}},
        // A user's withdrawal gives way to the network's under a newer flag, or the user's own, not to another user's.
        {{"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 2", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 3"},
         {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 3"}},
        {{"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 2",
          "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 4"},
         {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 4"}},
        {{"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 2",
          "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org v 3"},
         {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u 2",
          "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org v 3"}},
        // Keys may carry flag 1 from before the earlier withdrawal: one that spares them withdraws less.
        {{"DEL_ZOLVANE_PUB_KEY o org u", "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 1"},
         {"DEL_ZOLVANE_PUB_KEY o org u", "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 1"}},
        {{"DEL_ZOLVANE_PUB_KEY o org u", "DEL_ZOLVANE_PUB_KEY_ONION o"}, {"DEL_ZOLVANE_PUB_KEY_ONION o"}},
        {{"DEL_ZOLVANE_PUB_KEY_ONION o", "DEL_ZOLVANE_PUB_KEY o org u"},
         {"DEL_ZOLVANE_PUB_KEY_ONION o", "DEL_ZOLVANE_PUB_KEY o org u"}},
        // A service made with a key is described anew; one made anew is the same only in the same words.
        {{"ADD_ONION ED25519-V3:K Flags=Detach Port=80,1.2.3.4:8080",
          "ADD_ONION ED25519-V3:K Flags=Detach Port=81,1.2.3.4:8081"},
         {"ADD_ONION ED25519-V3:K Flags=Detach Port=81,1.2.3.4:8081"}},
        {{"ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,1.2.3.4:8080",
          "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=81,1.2.3.4:8080"},
         {"ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,1.2.3.4:8080",
          "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=81,1.2.3.4:8080"}},
        {{"DEL_ONION abc", "DEL_ONION abc"}, {"DEL_ONION abc"}},
        // Answers that somebody waits for.
        {{"CONFIGURE_TRACEABILITY_LOGGER console", "CONFIGURE_TRACEABILITY_LOGGER console"},
         {"CONFIGURE_TRACEABILITY_LOGGER console", "CONFIGURE_TRACEABILITY_LOGGER console"}},
        {{"getinfo circuit-status", "getinfo circuit-status"}, {"getinfo circuit-status", "getinfo circuit-status"}},
    };
    for (const auto& [queued, left] : cases) {
        SyncFlags flags;
        const auto first = *flags.draw();
        std::ignore = flags.draw();
        CommandQueue queue{flags};
        // Written with the flags that this run drew.
        const auto with_flags = [&](std::string line) {
            for (int number = 4; number >= 1; --number) {
                const auto suffix = fmt::format(" {}", number);
                if (line.ends_with(suffix) && !line.starts_with("ADD_ONION")) {
                    line.replace(line.size() - suffix.size(), suffix.size(), fmt::format(" {}", first + number - 1));
                }
            }
            return line;
        };
        std::ignore = queue.push_back({with_flags(queued[0]), {}});
        std::ignore = flags.draw();
        std::ignore = flags.draw();
        std::ignore = queue.push_back({with_flags(queued[1]), {}});
        Lines expected;
        for (const auto& line : left) expected.push_back(with_flags(line));
        EXPECT_EQ(lines_of(queue), expected) << queued[0] << " then " << queued[1];
    }
}

TEST(CommandQueue, AUsersWithdrawalSurvivesTheLoginThatRestatesTheOthers) {
    SyncFlags flags;
    CommandQueue queue{flags};
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1", "ADD_ZOLVANE_PRIV_KEY o org bob K 1"});
    while (!queue.empty()) answer(queue);
    // Alice disconnects while the connection is down; the login's pass restates bob alone.
    const auto withdrawal = fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flags.draw());
    push(queue, {withdrawal});
    std::ignore = queue.on_login(Instant{}, "run");
    const auto flag = *flags.draw();
    push(queue, {fmt::format("ADD_ZOLVANE_PRIV_KEY o org bob K {}", flag),
                 fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org bob {}", flag)});

    EXPECT_EQ(lines_of(queue).front(), withdrawal);
    EXPECT_EQ(queue.state().private_keys.size(), 1u);
}

TEST(CommandQueue, SurvivorsKeepTheirOrderAcrossLogins) {
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"CONFIGURE_TRACEABILITY_LOGGER console", "DISABLE_ZOLVANE_AUTHENTICATION"});
    // The front is left unanswered on two connections, with the audit switched behind it.
    for (int connection = 0; connection < 2; ++connection) {
        queue.claim_front();
        queue.note_front_written();
        if (connection == 0) push(queue, {"ENABLE_ZOLVANE_AUTHENTICATION", "DISABLE_ZOLVANE_AUTHENTICATION"});
        std::ignore = queue.on_login(Instant{}, "run");
    }
    push(queue, {"ENABLE_ZOLVANE_GATEWAY"});
    EXPECT_EQ(lines_of(queue), (Lines{"DISABLE_ZOLVANE_AUTHENTICATION", "ENABLE_ZOLVANE_GATEWAY"}));
}

TEST(CommandQueue, OnlyBytesThatWentOutCountAsWritten) {
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"CONFIGURE_TRACEABILITY_LOGGER console"});
    // Taken for writing on three connections, each lost before the bytes went out.
    for (int connection = 0; connection < 3; ++connection) {
        queue.claim_front();
        EXPECT_FALSE(queue.on_login(Instant{}, "run").unanswered);
    }
    queue.claim_front();
    queue.note_front_written();
    EXPECT_FALSE(queue.on_login(Instant{}, "run").unanswered);
    queue.claim_front();
    queue.note_front_written();
    EXPECT_TRUE(queue.on_login(Instant{}, "run").unanswered);
}

TEST(CommandQueue, ACommandLeftUnansweredIsQuietForTenMinutesThenTriedOnceAnHourUntilTheDaemonRestarts) {
    CommandQueue queue;
    Instant now{};
    std::ignore = queue.on_login(now, "run 1");
    const auto gateway = "ENABLE_ZOLVANE_GATEWAY";
    const auto lose_front = [&] {
        queue.claim_front();
        queue.note_front_written();
        now += 30s;
        return queue.on_login(now, "run 1").unanswered.has_value();
    };
    // Every login and every restatement queues it again, with the audit behind it, and asks the managers for their
    // lists once.
    int passes = 0;
    const auto login_pass = [&] {
        push(queue, {gateway, "DISABLE_ZOLVANE_AUTHENTICATION"});
        ++passes;
    };
    login_pass();
    EXPECT_FALSE(lose_front());
    login_pass();
    EXPECT_TRUE(lose_front());
    login_pass();
    int reconnections = 2;

    // Five hours of a daemon that answers everything but the gateway.
    std::vector<std::pair<int, int>> hourly;  ///< Reconnections and passes in each hour.
    const auto start = now;
    for (int hour = 0; hour < 5; ++hour) {
        const int reconnections_before = reconnections;
        const int passes_before = passes;
        for (const auto end = start + std::chrono::hours{hour + 1}; now < end; now += 1s) {
            for (const auto& dropped : queue.drop_quiet_front(now)) EXPECT_EQ(dropped.raw_command, gateway);
            if (queue.empty()) {
                if (queue.take_due_restatement(now)) login_pass();
                continue;
            }
            if (queue.front().raw_command == gateway) {
                EXPECT_TRUE(lose_front());
                ++reconnections;
                login_pass();
            } else {
                answer(queue);
            }
        }
        hourly.emplace_back(reconnections - reconnections_before, passes - passes_before);
    }
    // The first hour: the try after 10 minutes; then one an hour, each a restatement and the login after it.
    EXPECT_EQ(hourly, (std::vector<std::pair<int, int>>{{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}));

    // A daemon that restarted is given it at once.
    now += 1min;
    std::ignore = queue.on_login(now, "run 2");
    login_pass();
    EXPECT_TRUE(queue.drop_quiet_front(now).empty());
    EXPECT_EQ(queue.front().raw_command, gateway);
}

TEST(CommandQueue, ReconnectionsDoNotGrowTheQueueOfADaemonThatAnswersNothing) {
    SyncFlags flags;
    CommandQueue queue{flags};
    const auto login_pass = [&] {
        const auto flag = *flags.draw();
        std::ignore = flags.draw();
        push(queue, {"SETCONF HTTPSProxy=10.0.0.1:3128", "ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080",
                     fmt::format("ADD_ZOLVANE_PRIV_KEY o org alice K {}", flag),
                     fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG {}", flag),
                     fmt::format("ADD_ZOLVANE_PUB_KEY s org bob K {}", flag + 1),
                     fmt::format("CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG s {}", flag + 1), "ENABLE_ZOLVANE_GATEWAY",
                     "DISABLE_ZOLVANE_AUTHENTICATION"});
        std::ignore = queue.push_back({"getinfo circuit-status", {}}, true);
    };
    Instant now{};
    std::size_t most = 0;
    for (int login = 0; login < 1000; ++login) {
        std::ignore = queue.on_login(now, "run");
        login_pass();
        std::ignore = queue.drop_quiet_front(now);
        if (!queue.empty()) {
            queue.claim_front();
            queue.note_front_written();
        }
        most = std::max(most, queue.size());
        now += 31s;
    }
    // One of each, and the front that is on the wire.
    EXPECT_LE(most, 10u);
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
