// Which unsent commands give way to later ones, what a daemon that leaves a command unanswered costs, and what the
// daemon's answers say it holds.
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
std::string answer(CommandQueue& queue, std::string_view reply = "250 OK\r\n", Instant now = Instant{}) {
    queue.claim_front();
    queue.note_front_written();
    return queue.pop_front(reply, now).raw_command;
}

/// Writes the front on two connections, each lost 30 s later before its answer came.
void leave_front_unanswered_twice(CommandQueue& queue, Instant& now) {
    for (int connection = 0; connection < 2; ++connection) {
        queue.claim_front();
        queue.note_front_written();
        now += 30s;
        std::ignore = queue.on_login(now, "run");
    }
}

/// The lines of `what` if it is what is due at `now`, taken.
std::optional<Lines> take_retry(CommandQueue& queue, Instant now, Retry what = Retry::difference) {
    if (queue.retry_due(now).ready != what) return std::nullopt;
    return queue.take_retry(now);
}

std::set<std::string> users_of(const std::map<KeyName, HeldKey>& keys) {
    std::set<std::string> users;
    for (const auto& [name, key] : keys) users.insert(name.username);
    return users;
}

TEST(CommandQueue, AnUnsentCommandGivesWayOnlyToOneThatSaysAtLeastAsMuch) {
    struct Case {
        Lines queued;  ///< Earlier, then later ones, with flags drawn in order of their numbers.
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
        // A key under a flag drawn before the earlier one was queued is no newer, unless it is the same flag.
        {{"ADD_ZOLVANE_PRIV_KEY o org u K 2", "ADD_ZOLVANE_PRIV_KEY o org u K 1"},
         {"ADD_ZOLVANE_PRIV_KEY o org u K 2", "ADD_ZOLVANE_PRIV_KEY o org u K 1"}},
        {{"ADD_ZOLVANE_PUB_KEY o org u K 1", "ADD_ZOLVANE_PUB_KEY o org u L 1"}, {"ADD_ZOLVANE_PUB_KEY o org u L 1"}},
        // A key that kept its place before one of its name under an older flag still gives way to what covers both.
        {{"ADD_ZOLVANE_PUB_KEY o org u K 2", "ADD_ZOLVANE_PUB_KEY o org u K 1", "DEL_ZOLVANE_PUB_KEY o org u"},
         {"DEL_ZOLVANE_PUB_KEY o org u"}},
        {{"ADD_ZOLVANE_PUB_KEY o org u K 2", "ADD_ZOLVANE_PUB_KEY o org u K 1", "DEL_ZOLVANE_PUB_KEY_ONION o"},
         {"DEL_ZOLVANE_PUB_KEY_ONION o"}},
        // And to a later key under a flag drawn since it was queued, though not since the one that came after it.
        {{"ADD_ZOLVANE_PRIV_KEY o org u K 2", "ADD_ZOLVANE_PRIV_KEY o org u K 1", "ADD_ZOLVANE_PRIV_KEY o org u K 3"},
         {"ADD_ZOLVANE_PRIV_KEY o org u K 1", "ADD_ZOLVANE_PRIV_KEY o org u K 3"}},
        // Not across a withdrawal that spares nothing, which the key may make up for (make before break), but across
        // a clear.
        {{"ADD_ZOLVANE_PUB_KEY p org u K 1", "DEL_ZOLVANE_PUB_KEY_ONION o", "ADD_ZOLVANE_PUB_KEY p org u K 3"},
         {"ADD_ZOLVANE_PUB_KEY p org u K 1", "DEL_ZOLVANE_PUB_KEY_ONION o", "ADD_ZOLVANE_PUB_KEY p org u K 3"}},
        {{"ADD_ZOLVANE_PUB_KEY p org u K 1", "CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 3",
          "ADD_ZOLVANE_PUB_KEY p org u K 3"},
         {"CLEAR_ZOLVANE_OLD_PUB_KEYS_ONION_FLAG o 3", "ADD_ZOLVANE_PUB_KEY p org u K 3"}},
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
        // A deletion that a publication with a key may need first stays before it.
        {{"DEL_ONION abc", "ADD_ONION ED25519-V3:K Flags=Detach Port=80,1.2.3.4:8080", "DEL_ONION abc"},
         {"DEL_ONION abc", "ADD_ONION ED25519-V3:K Flags=Detach Port=80,1.2.3.4:8080", "DEL_ONION abc"}},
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
        for (std::size_t later = 1; later < queued.size(); ++later)
            std::ignore = queue.push_back({with_flags(queued[later]), {}});
        Lines expected;
        for (const auto& line : left) expected.push_back(with_flags(line));
        EXPECT_EQ(lines_of(queue), expected) << queued[0] << " then " << queued.back();
    }
}

/// A command as its caller queues it: who queues it, and what it says of itself, make its kind.
struct Queued {
    std::string line;
    Origin origin = Origin::change;
    std::string publishes;
    bool keeps_wanted = false;
};

void queue_command(CommandQueue& queue, const Queued& command) {
    std::ignore = queue.push_back(
        {.raw_command = command.line, .publishes = command.publishes, .keeps_wanted = command.keeps_wanted},
        command.origin);
}

const Queued count{"getinfo circuit-status", Origin::login_count};
const Queued bobs_key{"ADD_ZOLVANE_PUB_KEY s org bob B 1"};
const Queued proxy{"SETCONF HTTPSProxy=10.0.0.1:3128"};
const Queued traceability{"CONFIGURE_TRACEABILITY_LOGGER console"};
const Queued alices_withdrawal{"DEL_ZOLVANE_PUB_KEY s org alice"};
const Queued alices_restated_withdrawal{"DEL_ZOLVANE_PUB_KEY s org alice", Origin::restatement};
const Queued rem_serv{.line = "DEL_ZOLVANE_PUB_KEY_ONION s", .keeps_wanted = true};
const Queued publication{.line = "ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080", .publishes = "intranet"};
const Queued keyed_service{"ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080"};
const Queued new_service{"ADD_ONION NEW:ED25519-V3 Flags=Detach Port=80,10.0.0.1:8080"};
const Queued deletion{"DEL_ONION abc"};

/// Logged in, with alice's public key for s carried out.
CommandQueue queue_with_alice(SyncFlags& flags) {
    CommandQueue queue{flags};
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PUB_KEY s org alice A 1"});
    answer(queue);
    return queue;
}

TEST(CommandQueue, EachKindChangesWantedAsItsRowSays) {
    struct Case {
        std::string_view kind;
        Queued command;
        std::function<bool(const DaemonState&)> wanted;
    };
    const auto unchanged = [](const DaemonState& wanted) {
        return users_of(wanted.public_keys) == std::set<std::string>{"alice"} && wanted.options.empty() &&
               !wanted.traceability;
    };
    const auto without_alice = [](const DaemonState& wanted) { return wanted.public_keys.empty(); };
    const Case cases[] = {
        {"login_count", count, unchanged},
        {"key", bobs_key,
         [](const DaemonState& wanted) {
             return users_of(wanted.public_keys) == std::set<std::string>{"alice", "bob"};
         }},
        {"setting", proxy,
         [](const DaemonState& wanted) {
             return wanted.options == std::map<std::string, std::string>{{"SETCONF HTTPSProxy", "10.0.0.1:3128"}};
         }},
        {"awaited", traceability, [](const DaemonState& wanted) { return wanted.traceability == "console"; }},
        {"withdrawal", alices_withdrawal, without_alice},
        {"restated_withdrawal", alices_restated_withdrawal, without_alice},
        {"withdrawal_keeping_wanted", rem_serv, unchanged},
        {"deletion", deletion, unchanged},
    };
    for (const auto& [kind, command, wanted] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        queue_command(queue, command);
        EXPECT_TRUE(wanted(queue.state())) << kind;
    }
}

TEST(CommandQueue, WhatGivesWayDependsOnWhoQueuedIt) {
    struct Case {
        std::string_view kind;
        std::vector<Queued> queued;
        Lines left;
    };
    const Queued other_tenant{.line = "ADD_ONION ED25519-V3:L Flags=Detach Port=80,10.0.0.1:8081", .publishes = "wiki"};
    const Queued republication{.line = "ADD_ONION ED25519-V3:M Flags=Detach Port=81,10.0.0.1:8082",
                               .publishes = "intranet"};
    const Case cases[] = {
        {"login_count", {count, count}, {count.line}},
        // Not to the same question asked by somebody who waits for its answer.
        {"login_count", {count, {count.line}}, {count.line, count.line}},
        {"restated_withdrawal", {alices_withdrawal, alices_restated_withdrawal}, {alices_withdrawal.line}},
        {"restated_withdrawal", {alices_restated_withdrawal, alices_withdrawal}, {alices_withdrawal.line}},
        // As a withdrawal: it takes the place of what it covers, and gives way to what covers it.
        {"withdrawal_keeping_wanted", {alices_withdrawal, rem_serv}, {rem_serv.line}},
        {"withdrawal_keeping_wanted", {bobs_key, rem_serv}, {rem_serv.line}},
        {"withdrawal_keeping_wanted", {rem_serv, {"DEL_ZOLVANE_PUB_KEY_ONION s"}}, {"DEL_ZOLVANE_PUB_KEY_ONION s"}},
        {"withdrawal_keeping_wanted", {rem_serv, alices_withdrawal}, {rem_serv.line, alices_withdrawal.line}},
        // A tenant's service made anew, whatever its key and ports; not another tenant's.
        {"publication", {publication, republication}, {republication.line}},
        {"publication", {publication, other_tenant}, {publication.line, other_tenant.line}},
        // A publication with its key pins the deletions before it; a service that the daemon makes anew does not.
        {"publication", {deletion, publication, deletion}, {deletion.line, publication.line, deletion.line}},
        {"service", {deletion, new_service, deletion}, {new_service.line, deletion.line}},
        {"pinned_deletion",
         {deletion, keyed_service, deletion, {"DEL_ONION abc"}},
         {deletion.line, keyed_service.line, deletion.line}},
    };
    for (const auto& [kind, queued, left] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        for (const auto& command : queued) queue_command(queue, command);
        EXPECT_EQ(lines_of(queue), left) << kind;
    }
}

TEST(CommandQueue, AKeyThatKeptItsPlaceThroughALoginGivesWayToAWithdrawalThatCoversIt) {
    // A restatement's key under a newer flag is on the wire when a grant's comes under an older one; the connection
    // ends before its bytes go out, and then the user is denied.
    SyncFlags flags;
    CommandQueue queue{flags};
    std::ignore = queue.on_login(Instant{}, "run");
    const auto granted = *flags.draw();
    const auto restated = *flags.draw();
    push(queue, {fmt::format("ADD_ZOLVANE_PUB_KEY s org bob B {}", restated)});
    queue.claim_front();
    push(queue, {fmt::format("ADD_ZOLVANE_PUB_KEY s org bob B {}", granted)});
    EXPECT_TRUE(queue.on_login(Instant{}, "run").gave_way.empty());
    EXPECT_EQ(queue.size(), 2u);
    push(queue, {"DEL_ZOLVANE_PUB_KEY s org bob"});
    EXPECT_EQ(lines_of(queue), Lines{"DEL_ZOLVANE_PUB_KEY s org bob"});
}

TEST(CommandQueue, AFrontWhoseBytesNeverWentOutIsUnsentAgainAsItsRowSays) {
    // The front is taken for writing, `meanwhile` is queued, the connection ends before the front's bytes go out, and
    // `after` is queued behind the login.
    struct Case {
        std::string_view kind;
        Queued front;
        std::vector<Queued> meanwhile;
        std::vector<Queued> after;
        Lines left;
        Lines gave_way;
    };
    const Queued bobs_withdrawal{"DEL_ZOLVANE_PUB_KEY s org bob"};
    const Case cases[] = {
        // A withdrawal that covers it and spares nothing.
        {"key", bobs_key, {bobs_withdrawal}, {}, {bobs_withdrawal.line}, {bobs_key.line}},
        {"key", bobs_key, {{"DEL_ZOLVANE_PUB_KEY_ONION s"}}, {}, {"DEL_ZOLVANE_PUB_KEY_ONION s"}, {bobs_key.line}},
        {"key", bobs_key, {alices_withdrawal}, {}, {bobs_key.line, alices_withdrawal.line}, {}},
        // An ADD_ONION with a key pins it, as if it had never been taken.
        {"pinned_deletion",
         deletion,
         {keyed_service},
         {deletion},
         {deletion.line, keyed_service.line, deletion.line},
         {}},
    };
    for (const auto& [kind, front, meanwhile, after, left, gave_way] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        queue_command(queue, front);
        queue.claim_front();
        for (const auto& command : meanwhile) queue_command(queue, command);
        Lines given_way;
        for (const auto& command : queue.on_login(Instant{}, "run").gave_way) given_way.push_back(command.raw_command);
        for (const auto& command : after) queue_command(queue, command);
        EXPECT_EQ(lines_of(queue), left) << kind;
        EXPECT_EQ(given_way, gave_way) << kind;
    }
}

TEST(CommandQueue, EachKindIsWrittenInAQuietTimeOnlyWhereItsRowSays) {
    // The command is left unanswered on two connections, and then queued again as `then` says.
    struct Case {
        std::string_view kind;
        Queued unanswered;
        std::vector<Queued> then;
        bool written;
    };
    const Case cases[] = {
        {"login_count", count, {count}, false},
        {"key", bobs_key, {{"ADD_ZOLVANE_PUB_KEY s org bob B 2"}}, false},
        {"setting", proxy, {proxy}, false},
        {"awaited", traceability, {traceability}, false},
        {"withdrawal", alices_withdrawal, {alices_withdrawal}, true},
        {"restated_withdrawal", alices_withdrawal, {alices_restated_withdrawal}, false},
        // Once it has taken the place of a change's withdrawal, it is one.
        {"restated_withdrawal", alices_withdrawal, {alices_withdrawal, alices_restated_withdrawal}, true},
        {"withdrawal_keeping_wanted", rem_serv, {rem_serv}, true},
        {"publication", publication, {publication}, false},
        {"service", keyed_service, {keyed_service}, false},
        {"service", new_service, {new_service}, false},
        {"deletion", deletion, {deletion}, true},
        {"pinned_deletion", deletion, {deletion, keyed_service}, true},
    };
    for (const auto& [kind, unanswered, then, written] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        Instant now{};
        queue_command(queue, unanswered);
        leave_front_unanswered_twice(queue, now);
        ASSERT_TRUE(queue.empty()) << kind;
        for (const auto& command : then) queue_command(queue, command);
        const auto dropped = queue.drop_quiet_front(now + 1min);
        EXPECT_EQ(dropped.empty(), written) << kind;
        if (written && !queue.empty()) EXPECT_EQ(queue.front().raw_command, then.front().line) << kind;
    }
}

TEST(CommandQueue, EachKindsRefusalLeavesDueWhatItsRowSays) {
    // Refused while another tenant's key waits in the queue, whose answer could settle a difference.
    struct Case {
        std::string_view kind;
        std::vector<Queued> queued;
        Retry after_the_pause;
        Retry after_the_longest_wait;
    };
    using enum Retry;
    const Case cases[] = {
        {"login_count", {count}, none, none},
        {"key", {bobs_key}, none, difference},
        {"setting", {proxy}, none, difference},
        {"awaited", {traceability}, none, none},
        {"withdrawal", {alices_withdrawal}, withdrawals, difference},
        {"restated_withdrawal", {alices_restated_withdrawal}, withdrawals, difference},
        {"withdrawal_keeping_wanted", {rem_serv}, withdrawals, difference},
        {"publication", {publication}, none, none},
        {"service", {new_service}, none, none},
        {"deletion", {deletion}, none, none},
        {"pinned_deletion", {deletion, keyed_service}, none, none},
    };
    for (const auto& [kind, queued, after_the_pause, after_the_longest_wait] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        const Instant now{};
        for (const auto& command : queued) queue_command(queue, command);
        push(queue, {"ADD_ZOLVANE_PUB_KEY t org other O 1"});
        answer(queue, "551 Refused\r\n", now);
        EXPECT_EQ(queue.retry_due(now + CommandQueue::first_retry).ready, after_the_pause) << kind;
        EXPECT_EQ(queue.retry_due(now + CommandQueue::first_retry + CommandQueue::last_retry).ready,
                  after_the_longest_wait)
            << kind;
    }
}

TEST(CommandQueue, ALostAnswerLeavesAKeyPerhapsHeldUntilAnAnswerAWithdrawalOrARestartSettlesIt) {
    struct Case {
        std::string_view settled_by;
        std::function<void(CommandQueue&)> settle;
    };
    const Case cases[] = {
        {"its 250", [](CommandQueue& queue) { answer(queue); }},
        {"a withdrawal that takes it",
         [](CommandQueue& queue) {
             answer(queue, "551 Refused\r\n");
             push(queue, {"DEL_ZOLVANE_PUB_KEY_ONION s"});
             answer(queue);
         }},
        {"a daemon restart", [](CommandQueue& queue) { std::ignore = queue.on_login(Instant{}, "another run"); }},
    };
    for (const auto& [settled_by, settle] : cases) {
        SyncFlags flags;
        auto queue = queue_with_alice(flags);
        queue_command(queue, bobs_key);
        queue.claim_front();
        queue.note_front_written();
        std::ignore = queue.on_login(Instant{}, "run");
        // Held, for withdrawing it; perhaps held, so it is told again.
        EXPECT_TRUE(queue.held().public_keys.contains({"s", "org", "bob"})) << settled_by;
        EXPECT_TRUE(queue.unconfirmed().perhaps_public_keys.contains({"s", "org", "bob"})) << settled_by;
        settle(queue);
        EXPECT_TRUE(queue.unconfirmed().perhaps_public_keys.empty()) << settled_by;
    }

    // A setting's lost answer leaves held as it was.
    SyncFlags flags;
    auto queue = queue_with_alice(flags);
    queue_command(queue, proxy);
    queue.claim_front();
    queue.note_front_written();
    std::ignore = queue.on_login(Instant{}, "run");
    EXPECT_TRUE(queue.held().options.empty());
}

TEST(CommandQueue, ACommandLeftUnansweredIsWrittenOnceMoreThenDroppedForItsCallerToHearOf) {
    std::vector<std::string> heard;
    const auto hear = [&](std::string what) {
        return [&heard, what]() -> Task<> {
            heard.push_back(what);
            co_return;
        };
    };
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    std::ignore = queue.push_back({.raw_command = publication.line,
                                   .on_dropped = hear("dropped"),
                                   .on_unanswered = hear("unanswered"),
                                   .on_rewritten = hear("rewritten"),
                                   .publishes = publication.publishes});
    queue.claim_front();
    queue.note_front_written();
    auto login = queue.on_login(Instant{}, "run");
    ASSERT_TRUE(login.rewritten);
    base::block_on(login.rewritten());
    EXPECT_FALSE(login.unanswered);
    queue.claim_front();
    queue.note_front_written();
    login = queue.on_login(Instant{}, "run");
    EXPECT_FALSE(login.rewritten);
    ASSERT_TRUE(login.unanswered && login.unanswered->on_dropped);
    base::block_on(login.unanswered->on_dropped());
    // An unsent command that gives way is dropped as it is.
    std::ignore = queue.push_back({.raw_command = count.line, .on_dropped = hear("gave way")}, Origin::login_count);
    for (const auto& dropped : queue.push_back({count.line}, Origin::login_count)) base::block_on(dropped.on_dropped());
    EXPECT_EQ(heard, (Lines{"rewritten", "unanswered", "gave way"}));
}

TEST(CommandQueue, AKeyThatTheDaemonHoldsKeepsItsPlaceBeforeTheClearOfItsPass) {
    // Given way, it would leave the clear to take the key that lets its user in until the later command goes out.
    // The pass restates u's key, which the daemon holds, and v's, which it does not, under flag 2.
    const Lines pass{"ADD_ZOLVANE_PUB_KEY o org u K 2", "ADD_ZOLVANE_PUB_KEY o org v K 2",
                     "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 2"};
    const std::pair<Lines, Lines> cases[] = {
        {{"DEL_ZOLVANE_PUB_KEY_ONION o"},
         {"ADD_ZOLVANE_PUB_KEY o org u K 2", "CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 2", "DEL_ZOLVANE_PUB_KEY_ONION o"}},
        // Not a key that the daemon does not hold: it would let somebody in anew.
        {{"DEL_ZOLVANE_PUB_KEY o org v"}, {pass[0], pass[2], "DEL_ZOLVANE_PUB_KEY o org v"}},
        // Nor one whose pass's clear is no longer between them.
        {{"CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 3", "DEL_ZOLVANE_PUB_KEY_ONION o"},
         {"CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG 3", "DEL_ZOLVANE_PUB_KEY_ONION o"}},
    };
    for (const auto& [later, left] : cases) {
        SyncFlags flags;
        const auto first = *flags.draw();
        CommandQueue queue{flags};
        std::ignore = queue.on_login(Instant{}, "run");
        const auto with_flags = [&](std::string line) {
            for (int number = 3; number >= 1; --number) {
                if (const auto suffix = fmt::format(" {}", number); line.ends_with(suffix))
                    line.replace(line.size() - suffix.size(), suffix.size(), fmt::format(" {}", first + number - 1));
            }
            return line;
        };
        push(queue, {with_flags("ADD_ZOLVANE_PUB_KEY o org u K 1")});
        answer(queue);
        std::ignore = flags.draw();
        for (const auto& line : pass) push(queue, {with_flags(line)});
        std::ignore = flags.draw();
        for (const auto& line : later) push(queue, {with_flags(line)});
        Lines expected;
        for (const auto& line : left) expected.push_back(with_flags(line));
        EXPECT_EQ(lines_of(queue), expected) << later.back();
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

TEST(CommandQueue, APassKeepsItsKeysBeforeItsClearWhenAnOlderPassComesAfterIt) {
    SyncFlags flags;
    CommandQueue queue{flags};
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY wiki org carol K 1"});
    answer(queue);
    // A grant draws its flag, and while it waits a restatement is queued under a newer one; the grant comes after.
    const auto granted = *flags.draw();
    const auto restated = *flags.draw();
    const auto pass = [](std::int64_t flag, const Lines& services) {
        Lines lines;
        for (const auto& service : services)
            lines.push_back(fmt::format("ADD_ZOLVANE_PRIV_KEY {} org carol K {}", service, flag));
        lines.push_back(fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org carol {}", flag));
        return lines;
    };
    for (const auto& line : pass(restated, {"wiki"})) std::ignore = queue.push_back({line, {}}, Origin::restatement);
    push(queue, pass(granted, {"wiki", "docs"}));

    // Each pass is whole: carol's key for wiki is never withdrawn.
    auto expected = pass(restated, {"wiki"});
    std::ranges::copy(pass(granted, {"wiki", "docs"}), std::back_inserter(expected));
    EXPECT_EQ(lines_of(queue), expected);
    while (!queue.empty()) {
        const auto line = answer(queue);
        EXPECT_TRUE(queue.held().private_keys.contains({"wiki", "org", "carol"})) << "after " << line;
    }
    EXPECT_EQ(queue.held().private_keys.size(), 2u);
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
        std::ignore = queue.push_back({"getinfo circuit-status", {}}, Origin::login_count);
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

TEST(CommandQueue, HeldFollowsTheAnswersAndALostOneLeavesTheKeyPerhapsHeld) {
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1", "ADD_ZOLVANE_PRIV_KEY o org bob K 1",
                 "ADD_ZOLVANE_PUB_KEY o org carol K 1"});
    answer(queue);
    answer(queue, "551 Refused\r\n");
    answer(queue);
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice"}));
    EXPECT_EQ(users_of(queue.state().private_keys), (std::set<std::string>{"alice", "bob"}));

    // Refused withdrawals leave the keys held.
    push(queue, {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG 9", "DEL_ZOLVANE_PUB_KEY o org carol"});
    answer(queue, "551 Refused\r\n");
    answer(queue, "512 Refused\r\n");
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice"}));
    EXPECT_EQ(users_of(queue.held().public_keys), (std::set<std::string>{"carol"}));
    EXPECT_TRUE(queue.state().private_keys.empty() && queue.state().public_keys.empty());
    // Nor is a reply whose first line bears no code a 250, whatever follows it.
    push(queue, {"DEL_ZOLVANE_PUB_KEY o org carol"});
    answer(queue, "2500 OK\r\n250 OK\r\n");
    EXPECT_EQ(users_of(queue.held().public_keys), (std::set<std::string>{"carol"}));

    // A service's public keys only: its users' private keys for it stay.
    push(queue, {"DEL_ZOLVANE_PUB_KEY_ONION o"});
    answer(queue);
    EXPECT_TRUE(queue.held().public_keys.empty());
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice"}));

    // Written, and the connection lost before the answer.
    push(queue, {"ADD_ZOLVANE_PRIV_KEY p org dave K 1"});
    queue.claim_front();
    queue.note_front_written();
    std::ignore = queue.on_login(Instant{}, "run");
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice", "dave"}));

    // A run that cannot be told, its cookie unreadable, is the same run.
    std::ignore = queue.on_login(Instant{}, "");
    std::ignore = queue.on_login(Instant{}, "run");
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice", "dave"}));

    // A daemon that has restarted holds nothing.
    std::ignore = queue.on_login(Instant{}, "another run");
    EXPECT_TRUE(queue.held().private_keys.empty());
}

TEST(CommandQueue, ADaemonRunThatCannotBeToldKeepsWhatTheDaemonMayHold) {
    // Never told in this process: what it records counts for the run told next.
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    queue.claim_front();
    const auto record = queue.record_due_before_front();
    ASSERT_TRUE(record);
    answer(queue);
    std::ignore = queue.on_login(Instant{}, "run");
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice"}));

    // A new process that cannot tell the run keeps what the last one recorded, and so does one that can.
    for (const auto* run : {"", "run"}) {
        CommandQueue next;
        next.restore_held(*record);
        std::ignore = next.on_login(Instant{}, run);
        EXPECT_EQ(users_of(next.held().private_keys), (std::set<std::string>{"alice"})) << run;
    }
    CommandQueue known;
    known.restore_held({"run", {}, {{"o", "org", "bob"}}});
    std::ignore = known.on_login(Instant{}, "");
    std::ignore = known.on_login(Instant{}, "run");
    EXPECT_EQ(users_of(known.held().private_keys), (std::set<std::string>{"bob"}));
    std::ignore = known.on_login(Instant{}, "another run");
    EXPECT_TRUE(known.held().private_keys.empty());
}

TEST(CommandQueue, WhatTheDaemonRefusedIsToldAgainAfterAPauseThatDoublesUpToFiveMinutes) {
    SyncFlags flags;
    CommandQueue queue{flags};
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1", "ADD_ZOLVANE_PRIV_KEY p org alice L 1",
                 "ADD_ZOLVANE_PUB_KEY o org bob K 1", "ADD_ZOLVANE_PUB_KEY o org carol K 1",
                 "SETCONF HTTPSProxy=10.0.0.1:3128"});
    while (!queue.empty()) answer(queue);
    // Alice loses her key for o, bob his public key, dave is given one, and the proxy is switched off.
    push(queue, {"ADD_ZOLVANE_PRIV_KEY p org alice L 2", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 2",
                 "DEL_ZOLVANE_PUB_KEY o org bob", "ADD_ZOLVANE_PUB_KEY o org dave K 2", "SETCONF HTTPSProxy="});
    while (!queue.empty()) answer(queue, "551 Refused\r\n", now);

    std::vector<Duration> pauses;
    for (int refusal = 0; refusal < 8; ++refusal) {
        const auto refused = now;
        std::optional<Lines> taken;
        while (!(taken = take_retry(queue, now))) now += 1s;
        pauses.push_back(now - refused);
        const auto& lines = *taken;
        const auto flag = flag_of(effect_of(lines.at(1)));
        ASSERT_TRUE(flag);
        EXPECT_EQ(lines, (Lines{fmt::format("ADD_ZOLVANE_PRIV_KEY p org alice L {}", *flag),
                                fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flag),
                                "DEL_ZOLVANE_PUB_KEY o org bob", "ADD_ZOLVANE_PUB_KEY o org dave K 2",
                                "SETCONF HTTPSProxy="}));
        push(queue, lines);
        answer(queue, "551 Refused\r\n", now);
        // Nothing more is due while answers that may settle it are awaited, for a while.
        EXPECT_NE(queue.retry_due(now + 1min).ready, Retry::difference);
        while (!queue.empty()) answer(queue, "551 Refused\r\n", now);
    }
    EXPECT_EQ(pauses, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}));

    push(queue, difference_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags()));
    while (!queue.empty()) answer(queue);
    EXPECT_TRUE(difference_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags()).empty());
    EXPECT_EQ(users_of(queue.held().private_keys), (std::set<std::string>{"alice"}));
    EXPECT_EQ(queue.held().private_keys.size(), 1u);
}

TEST(CommandQueue, ARefusedWithdrawalIsToldAgainWhileOtherCommandsWaitAndWhatIsAddedWithinFiveMinutes) {
    SyncFlags flags;
    CommandQueue queue{flags};
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PUB_KEY s org bob B 1", "ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    while (!queue.empty()) answer(queue);
    // Bob is denied, alice's key is replaced and carol is given one: all refused, while another tenant's manager
    // keeps the queue busy.
    push(queue, {"DEL_ZOLVANE_PUB_KEY s org bob", "ADD_ZOLVANE_PRIV_KEY o org alice L 2",
                 "ADD_ZOLVANE_PUB_KEY s org carol C 2"});
    while (!queue.empty()) answer(queue, "512 Refused\r\n", now);
    int busy = 0;
    const auto keep_busy = [&] {
        if (!queue.empty()) answer(queue);
        push(queue, {fmt::format("ADD_ZOLVANE_PUB_KEY t org u{} P 3", busy++)});
    };
    keep_busy();

    // What withdraws goes when the pause is over: alice's pass, since her old key stays in force, and bob's.
    EXPECT_EQ(queue.retry_due(now + 4s).ready, Retry::none);
    EXPECT_EQ(queue.retry_due(now + 5s).at, now + 5s);
    const auto taken = take_retry(queue, now + 5s, Retry::withdrawals);
    ASSERT_TRUE(taken);
    const auto& lines = *taken;
    ASSERT_EQ(lines.size(), 3u);
    const auto flag = flag_of(effect_of(lines[0]));
    ASSERT_TRUE(flag);
    EXPECT_EQ(lines, (Lines{fmt::format("ADD_ZOLVANE_PRIV_KEY o org alice L {}", *flag),
                            fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flag),
                            "DEL_ZOLVANE_PUB_KEY s org bob"}));
    push(queue, lines);
    for (int answers = 0; answers < 4; ++answers) keep_busy();
    EXPECT_TRUE(queue.held().public_keys.count({"s", "org", "carol"}) == 0 &&
                queue.held().public_keys.count({"s", "org", "bob"}) == 0);

    // Carol's key waits for the queue, five minutes at most; the unsent copies of what waits give way to the
    // difference, which says them again.
    EXPECT_EQ(queue.retry_due(now + 1min).ready, Retry::none);
    EXPECT_EQ(queue.retry_due(now + 5min).ready, Retry::none);
    EXPECT_EQ(queue.retry_due(now + 5min).at, now + 5s + CommandQueue::last_retry);
    const auto waiting = queue.size();
    const auto taken_difference = take_retry(queue, now + 5s + CommandQueue::last_retry);
    ASSERT_TRUE(taken_difference);
    const auto& difference = *taken_difference;
    ASSERT_FALSE(difference.empty());
    EXPECT_EQ(difference.front(), "ADD_ZOLVANE_PUB_KEY s org carol C 2");
    push(queue, difference);
    EXPECT_EQ(queue.size(), waiting + 1);
}

TEST(CommandQueue, ARefusedWithdrawalDuringAFloodOfWithdrawalsIsToldAgainWithoutTheFlood) {
    // Bob's withdrawal is refused while a manager's 1,000 others wait unsent behind another tenant's key: only
    // bob's goes again, not the unsent flood; nor is a withdrawal that is written and awaits its answer said twice.
    SyncFlags flags;
    CommandQueue queue{flags};
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    constexpr int count = 1'000;
    push(queue, {"ADD_ZOLVANE_PUB_KEY s org bob B 1"});
    for (int user = 0; user < count; ++user) push(queue, {fmt::format("ADD_ZOLVANE_PUB_KEY s org u{} P 1", user)});
    while (!queue.empty()) answer(queue);
    push(queue, {"DEL_ZOLVANE_PUB_KEY s org bob"});
    answer(queue, "512 Refused\r\n", now);
    push(queue, {"ADD_ZOLVANE_PUB_KEY t org other P 2"});
    for (int user = 0; user < count; ++user) push(queue, {fmt::format("DEL_ZOLVANE_PUB_KEY s org u{}", user)});
    std::optional<Lines> taken;
    while (!(taken = take_retry(queue, now, Retry::withdrawals))) now += 1s;
    const auto& lines = *taken;
    EXPECT_EQ(lines, Lines{"DEL_ZOLVANE_PUB_KEY s org bob"});
    push(queue, lines);
    EXPECT_EQ(queue.size(), static_cast<std::size_t>(count) + 2);
    // The other tenant's key is written, the front now a withdrawal awaiting its answer.
    answer(queue);
    queue.claim_front();
    queue.note_front_written();
    EXPECT_EQ(queue.front().raw_command, "DEL_ZOLVANE_PUB_KEY s org u0");
    EXPECT_EQ(withdrawals_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags()).size(),
              static_cast<std::size_t>(count) + 1);
    EXPECT_TRUE(queue.withdrawals_to_write().empty());
}

/// Once the retry is due: alice's own pass with her wanted key, and bob's public key again; then nothing is left.
void expect_told_again(CommandQueue& queue, Instant& now, std::string_view alice_key, std::string_view bob_line) {
    std::optional<Lines> taken;
    while (!(taken = take_retry(queue, now))) now += 1s;
    const auto& lines = *taken;
    ASSERT_EQ(lines.size(), 3u);
    const auto flag = flag_of(effect_of(lines[0]));
    ASSERT_TRUE(flag);
    EXPECT_EQ(lines, (Lines{fmt::format("ADD_ZOLVANE_PRIV_KEY o org alice {} {}", alice_key, *flag),
                            fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flag),
                            std::string{bob_line}}));
    push(queue, lines);
    while (!queue.empty()) answer(queue, "250 OK\r\n", now);
    EXPECT_TRUE(difference_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags()).empty());
}

TEST(CommandQueue, ANewKeyRefusedUnderTheNameOfAHeldOneIsToldAgain) {
    SyncFlags flags;
    CommandQueue queue{flags};
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice OLD 1", "ADD_ZOLVANE_PUB_KEY o org bob OLD 1"});
    while (!queue.empty()) answer(queue);
    // Both users' keys are replaced; the daemon keeps the old ones.
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice NEW 2", "CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 2",
                 "ADD_ZOLVANE_PUB_KEY o org bob NEW 2"});
    answer(queue, "552 Refused\r\n", now);
    answer(queue, "550 Refused\r\n", now);
    answer(queue, "553 Refused\r\n", now);
    EXPECT_EQ(queue.held().private_keys.at({"o", "org", "alice"}).key, "OLD");

    expect_told_again(queue, now, "NEW", "ADD_ZOLVANE_PUB_KEY o org bob NEW 2");
}

TEST(CommandQueue, AKeyWhoseAnswerWasLostAndThatIsThenRefusedIsToldAgain) {
    SyncFlags flags;
    CommandQueue queue{flags};
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PUB_KEY o org bob K 1", "ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    for (int key = 0; key < 2; ++key) {
        // Written, the connection lost before the answer, written again and refused.
        queue.claim_front();
        queue.note_front_written();
        std::ignore = queue.on_login(now, "run");
        answer(queue, "553 Refused\r\n", now);
    }
    // Perhaps held, so withdrawn when no longer wanted, but not to be counted on.
    EXPECT_EQ(users_of(queue.held().public_keys), (std::set<std::string>{"bob"}));
    expect_told_again(queue, now, "K", "ADD_ZOLVANE_PUB_KEY o org bob K 1");
}

TEST(CommandQueue, AWithdrawalDroppedUnansweredIsToldAgainDespiteTheQuietTimeOfItsCopies) {
    CommandQueue queue;
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PUB_KEY o org bob K 1"});
    answer(queue);
    push(queue, {"DEL_ZOLVANE_PUB_KEY o org bob"});
    leave_front_unanswered_twice(queue, now);
    ASSERT_TRUE(queue.empty());
    EXPECT_TRUE(take_retry(queue, now + 5s));
    now += 5s;
    // A login's restatement of it is left out in its quiet time; the difference is not.
    std::ignore = queue.push_back({"DEL_ZOLVANE_PUB_KEY o org bob", {}}, Origin::restatement);
    EXPECT_EQ(queue.drop_quiet_front(now).size(), 1u);
    EXPECT_FALSE(take_retry(queue, now + 9s));
    const auto lines = take_retry(queue, now + 10s);
    EXPECT_EQ(lines, (Lines{"DEL_ZOLVANE_PUB_KEY o org bob"}));
    ASSERT_TRUE(lines);
    push(queue, *lines);
    EXPECT_TRUE(queue.drop_quiet_front(now + 10s).empty());
}

TEST(CommandQueue, AWithdrawalThatKeepsWantedHasWhatTheRecordsStillWantToldAgainOnceCarriedOut) {
    // REM_SERV's word for one user's service drops every user's public key for it: the others' come back at once,
    // while another tenant's key waits too; but not a key that the queue sets already, nor one that the records
    // withdraw.
    CommandQueue queue;
    const Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ZOLVANE_PUB_KEY s org bob B 1", "ADD_ZOLVANE_PUB_KEY s org carol C 1",
                 "ADD_ZOLVANE_PUB_KEY s org dave D 1"});
    while (!queue.empty()) answer(queue);
    std::ignore = queue.push_back({.raw_command = "DEL_ZOLVANE_PUB_KEY_ONION s", .keeps_wanted = true});
    EXPECT_EQ(users_of(queue.state().public_keys), (std::set<std::string>{"bob", "carol", "dave"}));
    EXPECT_EQ(queue.retry_due(now).ready, Retry::none);
    push(queue, {"ADD_ZOLVANE_PUB_KEY s org carol NEW 1", "ADD_ZOLVANE_PUB_KEY t org erin E 1",
                 "DEL_ZOLVANE_PUB_KEY s org dave"});
    answer(queue, "250 OK\r\n", now);
    EXPECT_TRUE(queue.held().public_keys.empty());
    // Carol's new key is on the wire.
    queue.claim_front();
    queue.note_front_written();
    EXPECT_EQ(queue.retry_due(now).at, now);
    EXPECT_EQ(take_retry(queue, now, Retry::restorations), (Lines{"ADD_ZOLVANE_PUB_KEY s org bob B 1"}));
    EXPECT_EQ(queue.retry_due(now + 1h).ready, Retry::none);
}

TEST(CommandQueue, ADeletionOfAnOnionServiceIsWrittenDespiteTheQuietTimeOfAnEarlierOne) {
    CommandQueue queue;
    Instant now{};
    std::ignore = queue.on_login(now, "run");
    push(queue, {"ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080"});
    answer(queue, "250-ServiceID=abc\r\n250 OK\r\n");
    push(queue, {"DEL_ONION abc"});
    leave_front_unanswered_twice(queue, now);
    ASSERT_TRUE(queue.empty());
    // The tenant's next deletion of the same address, within the quiet time of the first.
    now += 1min;
    push(queue, {"DEL_ONION abc"});
    EXPECT_TRUE(queue.drop_quiet_front(now).empty());
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.front().raw_command, "DEL_ONION abc");
    // A command that only says the state again is still left out.
    answer(queue, "250 OK\r\n", now);
    push(queue, {"ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080"});
    leave_front_unanswered_twice(queue, now);
    std::ignore =
        queue.push_back({"ADD_ONION ED25519-V3:K Flags=Detach Port=80,10.0.0.1:8080", {}}, Origin::restatement);
    EXPECT_EQ(queue.drop_quiet_front(now).size(), 1u);
}

TEST(CommandQueue, TheRecordNamesTheKeysBeforeTheyGoOutWithoutTheirTexts) {
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice SECRET 1", "ADD_ZOLVANE_PUB_KEY o org bob PUBLIC 1",
                 "ENABLE_ZOLVANE_GATEWAY"});
    queue.claim_front();
    // One write for the keys queued together.
    const auto record = queue.record_due_before_front();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->private_keys, (std::set<KeyName>{{"o", "org", "alice"}}));
    EXPECT_EQ(record->public_keys, (std::set<KeyName>{{"o", "org", "bob"}}));
    EXPECT_EQ(record->daemon_run, "run");
    const auto text = to_text(*record);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("PUBLIC"), std::string::npos);
    EXPECT_EQ(parse_held_record(text), *record);
    queue.note_record_saved(*record);
    queue.note_front_written();
    std::ignore = queue.pop_front("250 OK\r\n");
    queue.claim_front();
    EXPECT_FALSE(queue.record_due_before_front());

    // A new process: what the last one loaded is held, and left to a login's pass until a command names its owner.
    CommandQueue next;
    next.restore_held(*record);
    std::ignore = next.on_login(Instant{}, "run");
    EXPECT_EQ(users_of(next.held().private_keys), (std::set<std::string>{"alice"}));
    EXPECT_TRUE(difference_of(next.state(), next.held(), next.unconfirmed(), next.flags()).empty());
    push(next, {"CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice 5"});
    answer(next, "550 Refused\r\n");
    EXPECT_EQ(difference_of(next.state(), next.held(), next.unconfirmed(), next.flags()).size(), 1u);

    // Of a daemon that has restarted since.
    CommandQueue after_restart;
    after_restart.restore_held(*record);
    std::ignore = after_restart.on_login(Instant{}, "another run");
    EXPECT_TRUE(after_restart.held().private_keys.empty() && after_restart.held().public_keys.empty());

    // A key whose record could not be saved is not written: held stays without it, the withdrawal behind it goes
    // out, and the key is told again after the pause, its record due again first.
    CommandQueue failing;
    Instant now{};
    std::ignore = failing.on_login(now, "run");
    push(failing, {"ADD_ZOLVANE_PUB_KEY o org carol PUBLIC 1", "DEL_ZOLVANE_PUB_KEY o org erin",
                   "ADD_ZOLVANE_PUB_KEY o org dave PUBLIC 1"});
    failing.claim_front();
    ASSERT_TRUE(failing.record_due_before_front());
    const auto held_back = failing.hold_back_front(failing.front().sequence, now);
    ASSERT_TRUE(held_back);
    EXPECT_EQ(held_back->raw_command, "ADD_ZOLVANE_PUB_KEY o org carol PUBLIC 1");
    // Only the front that was claimed for writing.
    EXPECT_FALSE(failing.hold_back_front(failing.front().sequence, now));
    failing.claim_front();
    EXPECT_FALSE(failing.record_due_before_front());
    EXPECT_EQ(answer(failing), "DEL_ZOLVANE_PUB_KEY o org erin");
    failing.claim_front();
    const auto again = failing.record_due_before_front();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->public_keys.contains({"o", "org", "dave"}));
    answer(failing);
    EXPECT_EQ(users_of(failing.held().public_keys), (std::set<std::string>{"dave"}));
    EXPECT_EQ(failing.retry_due(now).at, now + CommandQueue::first_retry);
    EXPECT_EQ(take_retry(failing, now + CommandQueue::first_retry),
              (Lines{"ADD_ZOLVANE_PUB_KEY o org carol PUBLIC 1"}));

    for (const auto* broken : {"", "{}", R"({"daemon_run": "r", "public_keys": [["a", "b"]], "private_keys": []})",
                               R"({"daemon_run": "r", "public_keys": [], "private_keys": [[1, 2, 3]]})"}) {
        EXPECT_FALSE(parse_held_record(broken)) << broken;
    }
}

TEST(CommandQueue, ARecordReadBackIsAbsentOnlyWhenThereIsNoFile) {
    // A file that cannot be read, or that holds no record, may have named any key.
    const HeldRecord record{"run", {{"o", "org", "alice"}}, {}};
    EXPECT_TRUE(std::holds_alternative<NoHeldRecord>(read_back(std::optional<std::string>{})));
    EXPECT_EQ(std::get<HeldRecord>(read_back(std::optional{to_text(record)})), record);
    const auto text_of = [](std::string text) { return Result<std::optional<std::string>>{std::optional{text}}; };
    for (const auto& unknown :
         {Result<std::optional<std::string>>{fail("Input/output error")}, text_of(R"({"daemon_run": )"), text_of(""),
          text_of(R"({"daemon_run": "r", "public_keys": [], "private_keys": [],
                                            "any_public_key": "yes"})")}) {
        EXPECT_TRUE(std::holds_alternative<UnknownHeldRecord>(read_back(unknown)));
    }

    // What a process that could not read its predecessor's record writes, and what one written before there was
    // such a thing means: the names are all that the daemon may hold.
    HeldRecord unknown = record;
    unknown.any_private_key = true;
    EXPECT_EQ(std::get<HeldRecord>(read_back(std::optional{to_text(unknown)})), unknown);
    EXPECT_EQ(to_text(record).find("any_"), std::string::npos);
    EXPECT_EQ(std::get<HeldRecord>(read_back(
                  text_of(R"({"daemon_run": "run", "public_keys": [["o", "org", "alice"]], "private_keys": []})"))),
              record);
}

TEST(CommandQueue, AKeyCountsAsOnDiskOnlyOnceItsRecordHasBeenSaved) {
    // The connection ends while the record is being saved, or after its save failed: the next connection's claim of
    // the same key finds the record due again, until a save of it is told.
    CommandQueue queue;
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    queue.claim_front();
    const auto record = queue.record_due_before_front();
    ASSERT_TRUE(record);
    std::ignore = queue.on_login(Instant{}, "run");
    queue.claim_front();
    const auto again = queue.record_due_before_front();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *record);
    queue.note_record_saved(*again);
    EXPECT_FALSE(queue.record_due_before_front());
    EXPECT_EQ(answer(queue), "ADD_ZOLVANE_PRIV_KEY o org alice K 1");

    // Before the first login, and with no record read back, the run that the record would be of is unknown.
    CommandQueue unknown;
    push(unknown, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    unknown.claim_front();
    EXPECT_FALSE(unknown.record_due_before_front());
}

TEST(CommandQueue, ARecordThatCannotBeReadLeavesEveryKeyToAClearOfTheWholeNetwork) {
    CommandQueue queue;
    queue.restore_unknown();
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1"});
    // The record written before the key goes out names it, and says that the daemon may hold any other key: a
    // process that reads it after this one is killed knows no less than this one.
    queue.claim_front();
    const auto record = queue.record_due_before_front();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (HeldRecord{"run", {}, {{"o", "org", "alice"}}, true, true}));
    queue.note_record_saved(*record);
    answer(queue);
    CommandQueue next;
    next.restore_held(*record);
    std::ignore = next.on_login(Instant{}, "run");
    EXPECT_TRUE(next.unconfirmed().any_public_key && next.unconfirmed().any_private_key);
    EXPECT_EQ(users_of(next.held().private_keys), (std::set<std::string>{"alice"}));
    // Unless the daemon has restarted since.
    CommandQueue after_restart;
    after_restart.restore_held(*record);
    std::ignore = after_restart.on_login(Instant{}, "another run");
    EXPECT_FALSE(after_restart.unconfirmed().any_public_key || after_restart.unconfirmed().any_private_key);

    const auto difference = [&] {
        return difference_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags());
    };
    const auto lines = difference();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("ADD_ZOLVANE_PRIV_KEY o org alice K "));
    EXPECT_TRUE(lines[1].starts_with("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG "));
    EXPECT_TRUE(lines[2].starts_with("CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG "));
    push(queue, lines);
    answer(queue);
    // A refused clear leaves the private keys unknown; the public ones are known once their clear is carried out.
    answer(queue, "551 Refused\r\n");
    answer(queue);
    EXPECT_TRUE(queue.unconfirmed().any_private_key);
    EXPECT_FALSE(queue.unconfirmed().any_public_key);
    EXPECT_EQ(difference().size(), 2u);
    push(queue, difference());
    answer(queue);
    answer(queue);
    EXPECT_TRUE(difference().empty());
    // Once both clears are carried out, the daemon holds only what held names.
    push(queue, {"ADD_ZOLVANE_PUB_KEY o org bob P 2"});
    queue.claim_front();
    const auto known = queue.record_due_before_front();
    ASSERT_TRUE(known);
    EXPECT_FALSE(known->any_public_key || known->any_private_key);
}

TEST(CommandQueue, WithdrawalsThatGaveWayToARefusedClearOfTheWholeNetworkAreWrittenAgainWhileAnyKeyMayBeHeld) {
    SyncFlags flags;
    CommandQueue queue{flags};
    queue.restore_unknown();
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {"ADD_ZOLVANE_PRIV_KEY o org alice K 1", "ADD_ZOLVANE_PUB_KEY s org bob P 1"});
    while (!queue.empty()) answer(queue);
    // Alice disconnects and bob is denied while the connection is down; the login clears the whole network, which
    // takes the place of both withdrawals, and the daemon refuses that, again and again.
    push(queue, {fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org alice {}", *flags.draw()),
                 "DEL_ZOLVANE_PUB_KEY s org bob"});
    std::ignore = queue.on_login(Instant{}, "run");
    push(queue, {fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG {}", *flags.draw()),
                 fmt::format("CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG {}", *flags.draw())});
    ASSERT_EQ(queue.size(), 2u);
    for (int pass = 0; pass < 3; ++pass) {
        while (!queue.empty()) {
            const auto& line = queue.front().raw_command;
            const bool whole = line.starts_with("CLEAR_ZOLVANE_OLD_PRIV_KEYS_FLAG ") ||
                               line.starts_with("CLEAR_ZOLVANE_OLD_PUB_KEYS_FLAG ");
            std::ignore = answer(queue, whole ? "551 Refused\r\n" : "250 OK\r\n");
        }
        push(queue, difference_of(queue.state(), queue.held(), queue.unconfirmed(), queue.flags()));
    }
    EXPECT_TRUE(queue.held().private_keys.empty());
    EXPECT_TRUE(queue.held().public_keys.empty());
    EXPECT_TRUE(queue.unconfirmed().any_private_key);
}

TEST(CommandQueue, FortyThousandWithdrawalsAreQueuedAndAnsweredInLinearTime) {
    // One manager's denial of 40,000 names, a service's keys loaded then each withdrawn before they went out, and
    // the clears of 40,000 owners restored from disk: each command is looked up, never compared with all the
    // others.
    constexpr int count = 40'000;
    // Quadratic, it took 36 to 87 s on a release build and did not end in 15 minutes under the address sanitizer;
    // linear, about 1 s and 25 s on a loaded machine.
#if __has_feature(address_sanitizer)
    constexpr auto linear_bound = 120s;
#else
    constexpr auto linear_bound = 30s;
#endif
    struct Case {
        std::string_view name;
        std::function<Lines(int)> lines_of_user;
    };
    const Case cases[] = {
        {"unknown names", [](int user) { return Lines{fmt::format("DEL_ZOLVANE_PUB_KEY s org u{}", user)}; }},
        {"keys withdrawn unsent",
         [](int user) {
             return Lines{fmt::format("ADD_ZOLVANE_PUB_KEY s org u{} P 1", user),
                          fmt::format("DEL_ZOLVANE_PUB_KEY s org u{}", user)};
         }},
        {"owners' clears",
         [](int user) { return Lines{fmt::format("CLEAR_ZOLVANE_OLD_PRIV_KEYS_USERNAME_ORG_FLAG org u{} 2", user)}; }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CommandQueue queue;
        std::ignore = queue.on_login(Instant{}, "run");
        const auto start = std::chrono::steady_clock::now();
        for (int user = 0; user < count; ++user) push(queue, test.lines_of_user(user));
        EXPECT_EQ(queue.size(), static_cast<std::size_t>(count));
        while (!queue.empty()) answer(queue);
        EXPECT_LT(std::chrono::steady_clock::now() - start, linear_bound);
        EXPECT_TRUE(queue.state().public_keys.empty());
    }
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
