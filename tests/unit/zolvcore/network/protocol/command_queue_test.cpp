// What a login leaves in a network's command queue, when the daemon answers nothing.
#include "zolvcore/network/protocol/control_commands/command_queue.hpp"

#include <map>

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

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
         {"DEL_ONION abc", "DEL_ZOLVANE_PUB_KEY s.onion org alice", "DEL_ZOLVANE_PUB_KEY_ONION t.onion",
          "CONFIGURE_TRACEABILITY_LOGGER console", "getinfo circuit-status", "SETCONFX a=b", "ADD_ONIONS x"}) {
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

TEST(CommandQueue, ALoginsReplayReplacesWhatTheLastOneLeftUnsent) {
    CommandQueue queue;
    // Queued at start, before the daemon's first login: the first login keeps it all.
    const Lines early{"CONFIGURE_TRACEABILITY_LOGGER console",
                      "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=1,1.1.1.1:1"};
    push(queue, early);
    static_cast<void>(queue.on_login());
    EXPECT_EQ(lines_of(queue), early);
    push(queue, resynchronisation(1));

    // A count of circuits that somebody waits for is no login's, nor is a withdrawal of keys.
    const Lines others{"DEL_ONION x", "DEL_ZOLVANE_PUB_KEY_ONION t.onion", "getinfo circuit-status"};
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
        EXPECT_LE(queue.size(), 1 + others.size() + resynchronisation(0).size()) << login;
    }
    // What no resynchronisation says again is not dropped before its turn, and then with its own record.
    std::erase_if(unanswered, is_restated_by_resynchronisation);
    EXPECT_EQ(unanswered, joined({{early.front()}, others}));
    // The front written on the last connection, then the last login's replay alone, the texts left unanswered last.
    auto left = lines_of(queue);
    ASSERT_EQ(left.size(), resynchronisation(12).size() + 1);
    EXPECT_EQ(left.back(), resynchronisation(12).front());
    auto last = resynchronisation(12);
    std::ranges::sort(last);
    left.erase(left.begin());
    std::ranges::sort(left);
    EXPECT_EQ(left, last);
}

TEST(CommandQueue, AFrontWrittenBeforeKeepsItsPlaceWhenItIsRestated) {
    CommandQueue queue;
    push(queue, {"CONFIGURE_TRACEABILITY_LOGGER console"});
    static_cast<void>(queue.on_login());
    push(queue, resynchronisation(1));
    queue.note_front_written();
    EXPECT_EQ(queue.pop_front().raw_command, "CONFIGURE_TRACEABILITY_LOGGER console");
    queue.note_front_written();
    static_cast<void>(queue.on_login());
    EXPECT_EQ(lines_of(queue), Lines{resynchronisation(1).front()});
}

/// Logs in `logins` times to a daemon that answers every command but `silent`, each connection lasting until that
/// command is written. Counts how often each line went out.
std::map<std::string, int> serve_all_but(std::string_view silent, int logins, std::size_t& longest) {
    CommandQueue queue;
    std::map<std::string, int> sent;
    for (int login = 1; login <= logins; ++login) {
        static_cast<void>(queue.on_login());
        push(queue, resynchronisation(0));
        longest = std::max(longest, queue.size());
        while (!queue.empty()) {
            queue.note_front_written();
            ++sent[queue.front().raw_command];
            if (queue.front().raw_command == silent) break;
            static_cast<void>(queue.pop_front());
        }
    }
    return sent;
}

TEST(CommandQueue, ACommandThatEveryReplaySendsAndThatIsNeverAnsweredHoldsNothingUp) {
    constexpr int logins = 20;
    for (const auto& silent : resynchronisation(0)) {
        std::size_t longest = 0;
        const auto sent = serve_all_but(silent, logins, longest);
        for (const auto& line : resynchronisation(0)) {
            // Tried on the first connections, then once the rest has gone out: it is answered once the daemon mends.
            EXPECT_GE(sent.contains(line) ? sent.at(line) : 0, logins - 3) << line << " behind " << silent;
        }
        EXPECT_LE(longest, resynchronisation(0).size() + 1) << silent;
    }

    // Answered once, it is in its place again.
    CommandQueue queue;
    const Lines replay = resynchronisation(0);
    const auto& silent = replay[1];
    for (int login = 1; login <= 3; ++login) {
        static_cast<void>(queue.on_login());
        push(queue, replay);
        while (queue.front().raw_command != silent) static_cast<void>(queue.pop_front());
        queue.note_front_written();
    }
    EXPECT_EQ(lines_of(queue).back(), silent);
    while (!queue.empty()) static_cast<void>(queue.pop_front());
    push(queue, replay);
    EXPECT_EQ(lines_of(queue), replay);
}

TEST(CommandQueue, AnUnsentWithdrawalOfKeysGivesWayToALaterCopyAtALogin) {
    CommandQueue queue;
    static_cast<void>(queue.on_login());
    const auto t = "DEL_ZOLVANE_PUB_KEY_ONION t.onion";
    const auto u = "DEL_ZOLVANE_PUB_KEY_ONION u.onion";
    push(queue, {"DEL_ONION stuck", t, "DEL_ONION next", t, u});
    // Between logins, every copy goes out as it was queued.
    EXPECT_EQ(queue.size(), 5U);
    // The front is on the wire, and each login asks for the withdrawals again.
    queue.note_front_written();
    for (int login = 0; login < 10; ++login) {
        EXPECT_EQ(queue.on_login().collapsed, login == 0 ? 1U : 2U) << login;
        EXPECT_EQ(lines_of(queue), (Lines{"DEL_ONION stuck", "DEL_ONION next", t, u})) << login;
        push(queue, {t, u});
    }
    // One on the wire may have been carried out: it is not taken back.
    while (queue.size() > 4) static_cast<void>(queue.pop_front());
    queue.note_front_written();
    push(queue, {t});
    EXPECT_EQ(queue.on_login().collapsed, 2U);
    EXPECT_EQ(lines_of(queue), (Lines{t, u, t}));
}

ASYNC_TEST(CommandQueue, AnAddOnionThatALoginDropsLeavesTheServiceItWasToMakeDeleted) {
    // An edit deletes the service and makes it again with its key; the login drops that second half.
    OnionLedger ledger;
    const auto published = ledger.next_request();
    ledger.note_remade("s1.onion", published);
    ledger.note_deleted("s1.onion");
    const auto edit = ledger.next_request();
    ledger.note_remade("s1.onion", edit);

    struct Case {
        const char* what;
        int unanswered_logins;  ///< The logins through which the front is left unanswered.
        bool queued_first;      ///< At the front, or behind an unanswered command.
        /// Only one that never went out: the daemon may have carried out one that it left unanswered.
        bool is_made;
    };
    for (const auto& [what, unanswered_logins, queued_first, is_made] :
         {Case{"unanswered on two connections", 3, true, true}, Case{"restated by the next replay", 2, false, false}}) {
        OnionLedger copy = ledger;
        CommandQueue queue;
        static_cast<void>(queue.on_login());
        if (!queued_first) push(queue, {"DEL_ONION stuck"});
        bool dropped = false;
        queue.push_back({"ADD_ONION ED25519-V3:K1 Flags=Detach Port=80,10.0.0.1:80", {}, [&]() -> Task<> {
                             dropped = true;
                             copy.note_refused(edit);
                             co_return;
                         }});
        std::vector<CurrentCommand> gone;
        for (int login = 1; login < unanswered_logins; ++login) {
            queue.note_front_written();
            auto done = queue.on_login();
            if (done.unanswered) gone.push_back(std::move(*done.unanswered));
            for (auto& command : done.restated) gone.push_back(std::move(command));
        }
        for (const auto& command : gone) {
            if (command.on_dropped) co_await command.on_dropped();
        }
        EXPECT_EQ(dropped, !is_made) << what;
        EXPECT_EQ(copy.holds("s1.onion"), is_made) << what;
    }
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
