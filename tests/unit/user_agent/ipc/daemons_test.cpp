#include "user_agent/ipc/daemons.hpp"

#include "support/support.hpp"

namespace user_agent::ipc {
namespace {

ASYNC_TEST(AskDaemon, LeavesASilentDaemonAloneUntilItHasCaughtUp) {
    std::vector<Sender<int>> queue;
    const DaemonQuestion<int> question = [&](std::string) -> Task<Receiver<int>> {
        auto [sender, answer] = make_oneshot<int>();
        queue.push_back(sender);
        co_return std::move(answer);
    };
    auto answers = ask_daemons(std::vector<std::string>(100, "silent"), question);
    while (const auto answer = co_await answers.receive()) EXPECT_FALSE(answer->value);

    CO_ASSERT(co_await support::eventually([] { return is_far_behind("silent"); }));
    const auto refused = co_await ask_daemon("silent", question);
    EXPECT_FALSE(refused);
    EXPECT_EQ(queue.size(), 100);
    EXPECT_FALSE(is_far_behind("other"));

    for (const auto& sender : queue) sender.try_send(1);
    CO_ASSERT(co_await support::eventually([] { return !is_far_behind("silent"); }));
}

}  // namespace
}  // namespace user_agent::ipc
