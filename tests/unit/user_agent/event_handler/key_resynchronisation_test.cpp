// Whom a login's key pass goes through when not every tenant has its manager's list.
#include "user_agent/event_handler/control/key_resynchronisation.hpp"

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

namespace user_agent::event_handler::control {
namespace {

using namespace network::protocol::control_commands;

std::vector<std::string> withdrawn_owners(const std::vector<std::string>& lines) {
    std::vector<std::string> owners;
    for (const auto& line : lines) {
        const auto effect = effect_of(line);
        if (const auto* withdrawal = std::get_if<WithdrawKeys>(&effect)) {
            owners.push_back(withdrawal->scope.username.value_or("*") + withdrawal->scope.onion_address.value_or(""));
        }
    }
    return owners;
}

TEST(KeyResynchronisation, AUserByUserPassWithdrawsWhatTheDaemonMayHoldButForTenantsThatAwaitTheirList) {
    DaemonState wanted;
    wanted.apply(effect_of("ADD_ZOLVANE_PRIV_KEY o org alice K 1"));
    wanted.apply(effect_of("ADD_ZOLVANE_PUB_KEY s org alice K 1"));
    // What the daemon may hold: bob's and carol's keys, loaded by an earlier process; carol's tenant waits for its
    // list, bob's is gone. The same for two services.
    DaemonState held = wanted;
    for (const auto* line : {"ADD_ZOLVANE_PRIV_KEY o org bob K 1", "ADD_ZOLVANE_PRIV_KEY o org carol K 1",
                             "ADD_ZOLVANE_PUB_KEY gone org alice K 1", "ADD_ZOLVANE_PUB_KEY waiting org alice K 1"}) {
        held.apply(effect_of(line));
    }
    const Awaited awaited{.users = {{std::nullopt, "carol"}}, .services = {"waiting"}};

    EXPECT_EQ(withdrawn_owners(restate_private_keys(wanted, false, held, awaited)),
              (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(withdrawn_owners(restate_public_keys(wanted, false, held, awaited)),
              (std::vector<std::string>{"*gone", "*s"}));
    // With every list in, one clear of the network.
    EXPECT_EQ(withdrawn_owners(restate_private_keys(wanted, true, held, awaited)), (std::vector<std::string>{"*"}));
    // An owner that this process has named is passed even while her tenant waits.
    wanted.apply(effect_of("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org carol 2"));
    EXPECT_EQ(withdrawn_owners(restate_private_keys(wanted, false, held, awaited)),
              (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST(KeyResynchronisation, OwnersRestoredFromDiskStayWithinTheQueuesBoundAcrossLogins) {
    // A hundred users and a hundred services removed while the agent was down, beside a user and a service that await
    // their lists: every login goes one by one, and the daemon answers nothing, or refuses.
    HeldRecord record{"run", {}, {}};
    for (int i = 0; i < 100; ++i) {
        record.private_keys.insert({"o", "org", fmt::format("u{}", i)});
        record.public_keys.insert({fmt::format("s{}", i), "org", "x"});
    }
    CommandQueue queue;
    queue.restore_held(record);
    const Awaited awaited{.users = {{std::nullopt, "carol"}}, .services = {"waiting"}};
    Instant now{};
    std::size_t most_past_bound = 0;
    for (int login = 0; login < 30; ++login) {
        std::ignore = queue.on_login(now, "run");
        auto lines = restate_private_keys(queue.state(), false, queue.held(), awaited);
        std::ranges::move(restate_public_keys(queue.state(), false, queue.held(), awaited), std::back_inserter(lines));
        // Each restored owner and service is withdrawn, once.
        if (login == 0) EXPECT_EQ(lines.size(), 200u);
        for (const auto& line : lines) std::ignore = queue.push_back({line, {}}, Origin::restatement);
        const auto bound = 2 * queue.state().size() + 16;
        most_past_bound = std::max(most_past_bound, queue.size() - std::min(queue.size(), bound));
        queue.claim_front();
        queue.note_front_written();
        if (login % 3 == 2) std::ignore = queue.pop_front("551 Refused\r\n", now);
        now += std::chrono::seconds{31};
    }
    EXPECT_EQ(most_past_bound, 0u);
}

TEST(KeyResynchronisation, ARefusedWithdrawalOfWhatOnlyAnEarlierProcessLoadedIsAskedForAgainWithoutALogin) {
    // Bob's tenant and service "gone" were removed while the agent was down; carol's tenant and service "waiting"
    // await their lists. The first login's pass withdraws the first two, and the daemon refuses, or its answers are
    // lost on two connections: the retry withdraws them once its pause is over, and still spares the other two.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "unanswered");
        HeldRecord record{
            "run", {{"gone", "org", "x"}, {"waiting", "org", "x"}}, {{"o", "org", "bob"}, {"o", "org", "carol"}}};
        CommandQueue queue;
        queue.restore_held(record);
        Instant now{};
        std::ignore = queue.on_login(now, "run");
        const Awaited awaited{.users = {{std::nullopt, "carol"}}, .services = {"waiting"}};
        auto lines = restate_private_keys(queue.state(), false, queue.held(), awaited);
        std::ranges::move(restate_public_keys(queue.state(), false, queue.held(), awaited), std::back_inserter(lines));
        EXPECT_EQ(withdrawn_owners(lines), (std::vector<std::string>{"bob", "*gone"}));
        for (const auto& line : lines) std::ignore = queue.push_back({line, {}}, Origin::restatement);
        while (!queue.empty()) {
            // Lost with its connection twice, the second login drops it unanswered.
            for (int connection = 0; connection < (refused ? 1 : 2); ++connection) {
                queue.claim_front();
                queue.note_front_written();
                if (!refused) std::ignore = queue.on_login(now, "run");
            }
            if (refused) std::ignore = queue.pop_front("551 Refused\r\n", now);
        }
        EXPECT_NE(queue.retry_due(now + std::chrono::seconds{4}).ready, Retry::difference);
        ASSERT_EQ(queue.retry_due(now + std::chrono::seconds{5}).ready, Retry::difference);
        const auto retry = queue.take_retry(now + std::chrono::seconds{5});
        EXPECT_EQ(withdrawn_owners(retry), (std::vector<std::string>{"bob", "xgone"}));
    }
}

}  // namespace
}  // namespace user_agent::event_handler::control
