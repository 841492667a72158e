// Which of a tenant's onion services the daemon holds, and which answer decides, by the order of the queue and the
// daemon's answers, refusals included.
#include "zolvcore/network/protocol/control_commands/onion_ledger.hpp"

#include "base/text.hpp"
#include "support/support.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

MadeService service_at(std::string address, std::uint16_t port = 8080) {
    return {.address = std::move(address), .key = "key", .front_port = 80, .ip = "127.0.0.1", .port = port};
}

std::string joined(std::vector<std::string> addresses) {
    std::string text;
    for (const auto& address : addresses) text += (text.empty() ? "" : " ") + address;
    return text;
}

/// A ledger, and what its last answers gave.
struct Script {
    OnionLedger ledger;
    std::optional<Verdict> verdict;
    std::optional<Fallback> adopted;
    /// The mark of the deletion queued next, as the step "mark" took it.
    std::uint64_t mark = 0;
};

/// Runs one line of a case: a change, or a check that fails the test.
void run(Script& script, std::string_view line) {
    auto& [ledger, verdict, adopted, mark] = script;
    const auto parts = words(line);
    const std::string_view step = parts.at(0);
    const auto number = [&](std::size_t at) { return *parse_integer<std::uint64_t>(parts.at(at)); };
    const auto rest = [&](std::size_t from) {
        std::vector<std::string> list(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end());
        std::ranges::sort(list);
        return joined(list);
    };

    if (step == "queue") {
        EXPECT_EQ(ledger.next_request(), number(1)) << line;
    } else if (step == "unqueue") {
        ledger.withdraw_request();
    } else if (step == "remade") {
        ledger.note_remade(std::string{parts.at(1)}, number(2));
    } else if (step == "perhaps") {
        ledger.note_perhaps_made(number(1));
    } else if (step == "not-made-at") {
        ledger.note_not_made_at(std::string{parts.at(1)}, number(2));
    } else if (step == "restoring") {
        ledger.note_restoring(std::string{parts.at(1)}, number(2));
    } else if (step == "made") {
        const auto port = parts.size() > 3 ? static_cast<std::uint16_t>(number(3)) : std::uint16_t{8080};
        verdict = ledger.note_made(number(1), service_at(std::string{parts.at(2)}, port));
    } else if (step == "refused") {
        adopted = ledger.note_refused(number(1));
    } else if (step == "del") {
        ledger.note_deleted(std::string{parts.at(1)});
    } else if (step == "gone") {
        ledger.note_gone(std::string{parts.at(1)});
    } else if (step == "kept") {
        ledger.note_kept(std::string{parts.at(1)});
    } else if (step == "left-over") {
        ledger.note_left_over(std::string{parts.at(1)});
    } else if (step == "absent-believed" || step == "absent-doubted") {
        EXPECT_EQ(ledger.note_absent(std::string{parts.at(1)}), step == "absent-believed") << line;
    } else if (step == "settle") {
        ledger.settle();
    } else if (step == "decides" || step == "waits" || step == "outdated") {
        const Verdict expected = step == "decides" ? Verdict::decides
                                 : step == "waits" ? Verdict::waits
                                                   : Verdict::outdated;
        EXPECT_EQ(verdict, expected) << line;
    } else if (step == "adopts" || step == "keeps" || step == "makes-again") {
        // The request it counts as, the address, and the port it was served at.
        ASSERT_TRUE(adopted) << line;
        EXPECT_EQ(adopted->request, number(1)) << line;
        const auto port = parts.size() > 3 ? static_cast<std::uint16_t>(number(3)) : std::uint16_t{8080};
        EXPECT_EQ(adopted->service, service_at(std::string{parts.at(2)}, port)) << line;
        EXPECT_EQ(adopted->to_make_again, step == "makes-again") << line;
    } else if (step == "adopts-none") {
        EXPECT_FALSE(adopted) << line;
    } else if (step == "holds") {
        EXPECT_TRUE(ledger.holds(std::string{parts.at(1)})) << line;
    } else if (step == "lost") {
        EXPECT_FALSE(ledger.holds(std::string{parts.at(1)})) << line;
    } else if (step == "superseded-by") {
        EXPECT_EQ(joined(ledger.superseded_by(std::string{parts.at(1)})), rest(2)) << line;
    } else if (step == "may-hold") {
        EXPECT_EQ(joined(ledger.may_hold()), rest(1)) << line;
    } else if (step == "refused-deletions") {
        EXPECT_EQ(joined(ledger.refused_deletions()), rest(1)) << line;
    } else if (step == "mark") {
        mark = ledger.deletion_mark();
    } else if (step == "latest") {
        EXPECT_TRUE(ledger.is_latest_deletion(std::string{parts.at(1)}, mark)) << line;
    } else if (step == "overtaken") {
        EXPECT_FALSE(ledger.is_latest_deletion(std::string{parts.at(1)}, mark)) << line;
    } else if (step == "is-gone") {
        EXPECT_TRUE(ledger.is_gone(std::string{parts.at(1)})) << line;
    } else if (step == "not-gone") {
        EXPECT_FALSE(ledger.is_gone(std::string{parts.at(1)})) << line;
    } else if (step == "retry-after") {
        // How many refusals in a row the pause is for, or 0 for no pause to take.
        EXPECT_EQ(ledger.wait_to_retry(std::string{parts.at(1)}).value_or(0), number(2)) << line;
    } else if (step == "retry-due") {
        EXPECT_TRUE(ledger.end_retry_wait(std::string{parts.at(1)})) << line;
    } else if (step == "retry-not-due") {
        EXPECT_FALSE(ledger.end_retry_wait(std::string{parts.at(1)})) << line;
    } else {
        FAIL() << "no such step: " << line;
    }
}

struct Case {
    std::string_view name;
    std::vector<std::string_view> lines;
};

const Case cases[] = {
    {"an answer alone decides", {"queue 1", "made 1 a", "decides", "superseded-by a"}},
    {"an answer waits for a later request, which then decides and supersedes it",
     {"queue 1", "queue 2", "made 1 a", "waits", "holds a", "made 2 b", "decides", "superseded-by b a"}},
    {"a later request refused hands back the answer that waited for it",
     {"queue 1", "queue 2", "made 1 a", "waits", "refused 2", "adopts 1 a"}},
    {"refused first, the later request leaves the earlier answer to decide when it comes",
     {"queue 1", "queue 2", "refused 2", "adopts-none", "made 1 a", "decides"}},
    {"a refusal while a later request is still to come hands back nothing",
     {"queue 1", "queue 2", "queue 3", "made 1 a", "refused 2", "adopts-none", "made 3 c", "decides",
      "superseded-by c a"}},
    {"an answer that waited, and was deleted meanwhile, is not handed back",
     {"queue 1", "queue 2", "made 1 a", "del a", "refused 2", "adopts-none"}},
    {"nor does it hold back an earlier one that waited too, which is handed back in its place",
     {"queue 1", "queue 2", "queue 3", "made 1 a", "made 2 b", "waits", "del b", "refused 3", "adopts 1 a"}},
    {"of two answers that waited, the newer is handed back and supersedes the older",
     {"queue 1", "queue 2", "queue 3", "made 1 a", "made 2 b", "waits", "refused 3", "adopts 2 b",
      "superseded-by b a"}},
    {"an answer for a request before the one taken in is outdated",
     {"queue 1", "queue 2", "made 2 b", "decides", "settle", "made 1 a", "outdated"}},
    {"a request that could not be queued decides nothing",
     {"queue 1", "queue 2", "unqueue", "made 1 a", "decides", "queue 2"}},
    {"a refused deletion keeps the address, to be deleted again",
     {"queue 1", "made 1 a", "settle", "del a", "lost a", "kept a", "holds a", "refused-deletions a",
      "superseded-by b a", "superseded-by a"}},
    {"a deletion queued again is not asked for once more; refused again, it is",
     {"del a", "kept a", "del a", "refused-deletions", "lost a", "kept a", "refused-deletions a"}},
    {"a deletion that succeeds, or finds nothing, ends the retries",
     {"del a", "kept a", "del a", "gone a", "refused-deletions", "lost a", "kept b", "gone b", "refused-deletions"}},
    {"deleted, then made again with its key: held",
     {"queue 1", "made 1 a", "settle", "del a", "lost a", "queue 2", "remade a 2", "holds a"}},
    {"deleted after the request whose answer comes now: gone already",
     {"queue 1", "queue 2", "del a", "made 2 a", "lost a"}},
    {"made again with its key, and refused: stays deleted",
     {"queue 1", "made 1 a", "settle", "queue 2", "made 2 b", "settle", "del a", "queue 3", "remade a 3", "refused 3",
      "adopts-none", "lost a", "holds b"}},
    {"an address from an earlier run is taken to be held", {"holds a", "refused-deletions"}},
    {"a move deleted and refused is made again where the daemon served it",
     {"queue 1", "made 1 a 8080", "settle", "del a", "queue 2", "remade a 2", "gone a", "not-gone a", "refused 2",
      "makes-again 2 a 8080", "lost a", "queue 3", "restoring a 3", "holds a", "made 3 a 8080", "decides"}},
    {"a move whose deletion was refused keeps the service where it is, no longer to be deleted",
     {"queue 1", "made 1 a 8080", "settle", "del a", "queue 2", "remade a 2", "kept a", "refused 2", "keeps 2 a 8080",
      "made 2 a 8080", "decides", "refused-deletions", "retry-after a 0"}},
    {"a restoration refused is not made again",
     {"queue 1", "made 1 a", "settle", "del a", "queue 2", "restoring a 2", "refused 2", "adopts-none", "lost a"}},
    {"a move refused after a withdrawal, or while a later request is still to come, is not made again",
     {"queue 1", "made 1 a", "settle", "del a", "queue 2", "remade a 2", "del a", "refused 2", "adopts-none", "queue 3",
      "made 3 b", "settle", "del b", "queue 4", "remade b 4", "queue 5", "refused 4", "adopts-none"}},
    {"a deletion answered is gone, until the address is deleted or made again",
     {"not-gone a", "del a", "not-gone a", "gone a", "is-gone a", "del a", "not-gone a", "gone a", "queue 1",
      "remade a 1", "not-gone a"}},
    {"a refused deletion waits one pause at a time, longer with each refusal in a row",
     {"del a", "kept a", "retry-after a 1", "retry-after a 0", "retry-due a", "del a", "kept a", "retry-after a 2",
      "retry-due a", "del a", "gone a", "retry-after a 0", "del b", "kept b", "retry-after b 1", "del b", "gone b",
      "retry-not-due b"}},
    {"the address of a new key is held from the queuing on; refused, it is forgotten",
     {"queue 1", "remade n 1", "may-hold n", "refused 1", "adopts-none", "may-hold"}},
    {"refused after a write whose answer was lost, a new service stays held until the next one supersedes it",
     {"queue 1", "remade n 1", "perhaps 1", "refused 1", "adopts-none", "may-hold n", "superseded-by b n", "del n",
      "may-hold n", "gone n", "may-hold", "superseded-by b"}},
    {"a move that its lost answer may have carried out, refused when written again, is not made again but deleted",
     {"queue 1", "made 1 a 8080", "settle", "del a", "queue 2", "remade a 2", "gone a", "perhaps 2", "refused 2",
      "adopts-none", "holds a", "may-hold a", "superseded-by b a"}},
    {"the answer to a deletion tells, until a move and a later deletion have overtaken it",
     {"queue 1", "made 1 a", "settle", "mark", "del a", "latest a", "queue 2", "remade a 2", "latest a", "del a",
      "overtaken a", "mark", "latest a", "kept a", "latest a"}},
    {"a 552 that a late write may undo is believed after a pause, and one after the address is made again too",
     {"left-over a", "del a", "absent-doubted a", "retry-after a 1", "queue 1", "remade a 1", "made 1 a", "decides",
      "settle", "del a", "absent-doubted a", "retry-after a 1", "retry-due a", "del a", "absent-believed a", "may-hold",
      "is-gone a"}},
    {"answered at another address than its key gives, the computed one was not made",
     {"queue 1", "remade n 1", "not-made-at n 1", "may-hold", "made 1 m", "decides", "may-hold m"}},
};

TEST(OnionLedger, FollowsRequestsAndAnswers) {
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        Script script;
        for (const auto line : example.lines) run(script, line);
    }
}

TEST(OnionLedger, ForgetsOnlyAddressesWhoseDeletionWasAnswered) {
    OnionLedger ledger;
    ledger.note_made(ledger.next_request(), service_at("kept.onion"));
    ledger.settle();
    // The daemon refuses the first deletions, leaves the next unanswered, and carries out the rest.
    for (int number = 0; number < 1000; ++number) {
        const auto address = fmt::format("{}.onion", number);
        ledger.note_made(ledger.next_request(), service_at(address));
        ledger.settle();
        ledger.note_deleted(address);
        if (number < 70) {
            ledger.note_kept(address);
        } else if (number >= 100) {
            ledger.note_gone(address);
        }
    }
    EXPECT_TRUE(ledger.holds("kept.onion"));
    EXPECT_EQ(ledger.refused_deletions().size(), 70);
    EXPECT_FALSE(ledger.holds("99.onion"));
    EXPECT_FALSE(ledger.holds("999.onion"));
    // Forgotten long ago, and so taken to be held, as one from an earlier run.
    EXPECT_TRUE(ledger.holds("100.onion"));
}

TEST(OnionLedger, KeepsFewRequestsWhoseAnswersWereLost) {
    OnionLedger ledger;
    for (int request = 0; request < 1000; ++request) ledger.next_request();
    // The oldest are forgotten, so a late answer to one can no longer decide.
    EXPECT_EQ(ledger.note_made(1, service_at("late.onion")), Verdict::waits);
    EXPECT_EQ(ledger.note_made(1000, service_at("last.onion")), Verdict::decides);
    EXPECT_EQ(ledger.superseded_by("last.onion"), std::vector<std::string>{"late.onion"});
}

TEST(OnionLedger, IsSpentOnceARemovedTenantHoldsNothing) {
    OnionLedger ledger;
    ledger.note_made(ledger.next_request(), service_at("a.onion"));
    ledger.settle();
    ledger.note_deleted("a.onion");
    ledger.note_removed();
    EXPECT_FALSE(ledger.is_spent());
    ledger.note_kept("a.onion");
    EXPECT_FALSE(ledger.is_spent());
    ledger.note_deleted("a.onion");
    ledger.next_request();
    ledger.note_gone("a.onion");
    EXPECT_FALSE(ledger.is_spent());
    ledger.note_refused(2);
    EXPECT_TRUE(ledger.is_spent());
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
