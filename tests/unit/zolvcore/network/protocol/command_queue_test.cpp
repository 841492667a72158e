// What a login leaves in a network's command queue, when the daemon answers nothing.
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include "support/support.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using Lines = std::vector<std::string>;

/// What the resynchronisation after a login queues, with the flags that change from one to the next.
Lines resynchronisation(int login) {
    return {
        "SETCONF Socks5Proxy=10.0.0.1:1080",
        "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,10.0.0.1:8080",
        fmt::format("ADD_ZOLVANE_PUB_KEY s.onion org alice KEY {}", login),
        fmt::format("CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG s.onion {}", login),
        "DEL_ZOLVANE_PUB_KEY_ONION t.onion",
        "ENABLE_ZOLVANE_GATEWAY",
        "DISABLE_ZOLVANE_AUTHENTICATION",
        "getinfo circuit-status",
    };
}

/// The count of circuits is the login's own.
void push(CommandQueue& queue, const Lines& lines) {
    for (const auto& line : lines) queue.push_back({line, {}}, line == "getinfo circuit-status");
}

Lines lines_of(const CommandQueue& queue) {
    Lines lines;
    for (const auto& command : queue) lines.push_back(command.raw_command);
    return lines;
}

Lines joined(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(CommandQueue, OnlyWhatTheResynchronisationSaysAgainIsRestated) {
    auto restated = resynchronisation(1);
    restated.pop_back();  // The login's count, which only the queue can tell from another.
    for (const auto& line : joined({restated,
                                    {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org a 1",
                                     "ADD_ZOLVANE_PRIV_KEY s.onion org a KEY 1", "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 1",
                                     "CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 1", "ENABLE_ZOLVANE_AUTHENTICATION"}})) {
        EXPECT_TRUE(is_restated_by_resynchronisation(line)) << line;
    }
    for (const auto& line :
         {"DEL_ONION abc", "DEL_ZOLVANE_PUB_KEY s.onion org alice", "CONFIGURE_TRACEABILITY_LOGGER console",
          "getinfo circuit-status", "SETCONFX a=b", "ADD_ONIONS x"}) {
        EXPECT_FALSE(is_restated_by_resynchronisation(line)) << line;
    }
}

TEST(CommandQueue, AFrontLeftUnansweredOnTwoConnectionsIsDroppedAtTheNextLogin) {
    CommandQueue queue;
    push(queue, {"DEL_ONION stuck", "DEL_ONION next"});

    queue.note_front_written();
    EXPECT_FALSE(queue.on_login().unanswered);
    queue.note_front_written();
    const auto login = queue.on_login();
    ASSERT_TRUE(login.unanswered);
    EXPECT_EQ(login.unanswered->raw_command, "DEL_ONION stuck");
    EXPECT_EQ(lines_of(queue), Lines{"DEL_ONION next"});

    // The next front starts afresh, and a front that is answered takes its count along.
    queue.note_front_written();
    EXPECT_EQ(queue.pop_front().raw_command, "DEL_ONION next");
    push(queue, {"DEL_ONION third"});
    queue.note_front_written();
    EXPECT_FALSE(queue.on_login().unanswered);
    EXPECT_EQ(lines_of(queue), Lines{"DEL_ONION third"});
}

TEST(CommandQueue, StaysBoundedThroughAnyNumberOfLoginsWithoutAnAnswer) {
    CommandQueue queue;
    // Queued at start, before the daemon's first login: the first login keeps it all.
    const Lines early{"CONFIGURE_TRACEABILITY_LOGGER console",
                      "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=1,1.1.1.1:1"};
    push(queue, early);
    EXPECT_EQ(queue.on_login().restated, 0U);
    EXPECT_EQ(lines_of(queue), early);
    push(queue, resynchronisation(1));

    // A count of circuits that somebody waits for is no login's.
    const Lines others{"DEL_ONION x", "DEL_ZOLVANE_PUB_KEY s.onion org bob", "getinfo circuit-status"};
    Lines unanswered;
    for (int login = 2; login <= 12; ++login) {
        // The front is written on each connection, and never answered.
        queue.note_front_written();
        const auto done = queue.on_login();
        if (done.unanswered) unanswered.push_back(done.unanswered->raw_command);
        if (login == 4) {
            for (const auto& line : others) queue.push_back({line, {}});
        }
        push(queue, resynchronisation(login));
        EXPECT_LE(queue.size(), 1 + others.size() + 2 * resynchronisation(0).size()) << login;
    }
    // What no resynchronisation says again is not dropped before its turn, and then with its own record.
    std::erase_if(unanswered, is_restated_by_resynchronisation);
    EXPECT_EQ(unanswered, joined({{early.front()}, others}));
    const auto last_two = joined({resynchronisation(11), resynchronisation(12)});
    const auto left = lines_of(queue);
    ASSERT_EQ(left.size(), last_two.size() + 1);
    EXPECT_EQ(Lines(left.begin() + 1, left.end()), last_two);
}

TEST(CommandQueue, AFrontWrittenBeforeKeepsItsPlaceWhenItIsRestated) {
    CommandQueue queue;
    push(queue, resynchronisation(1));
    static_cast<void>(queue.on_login());
    queue.note_front_written();
    const auto login = queue.on_login();
    EXPECT_EQ(login.restated, resynchronisation(1).size() - 1);
    EXPECT_EQ(lines_of(queue), Lines{resynchronisation(1).front()});
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
