// What a tenant's onion machine decides of the daemon's answers to its deletions, of their loss, of time and of a
// login; and the book that hands out each tenant's turn at its machine.
#include "zolvcore/network/protocol/control_commands/onion_machine.hpp"

#include "support/support.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

namespace zolvcore::network::protocol::control_commands {
namespace {

using namespace std::chrono_literals;

/// The actions but the log's records, a few words each: "del a", "take a 1 8080 k", "disk", "retry 5s".
std::vector<std::string> outline(const OnionActions& actions, Instant now) {
    std::vector<std::string> words;
    for (const auto& action : actions) {
        if (const auto* deletion = std::get_if<DeleteOnion>(&action)) {
            words.push_back("del " + deletion->address);
        } else if (const auto* withdrawn = std::get_if<Withdrawn>(&action)) {
            words.push_back("withdrawn " + withdrawn->address);
        } else if (const auto* forgotten = std::get_if<ForgetAddress>(&action)) {
            words.push_back("forget " + forgotten->address + (forgotten->deleted ? "" : " unanswered"));
        } else if (std::holds_alternative<KeepOnDisk>(action)) {
            words.emplace_back("disk");
        } else if (const auto* addition = std::get_if<AddOnion>(&action)) {
            words.push_back(fmt::format("add {} {} {}", addition->address, addition->service.port,
                                        addition->asked == Asked::restoring         ? "restoring"
                                        : addition->asked == Asked::after_collision ? "after-collision"
                                                                                    : "as-described"));
        } else if (const auto* taken = std::get_if<TakeIn>(&action)) {
            words.push_back(fmt::format("take {} {} {} {}{}", taken->address, taken->request, taken->service.port,
                                        taken->service.ed25519_key, taken->restored ? " restored" : ""));
        } else if (const auto* withdrawal = std::get_if<WithdrawPublicKeys>(&action)) {
            words.push_back("unkey " + withdrawal->address);
        } else if (const auto* made = std::get_if<RecordService>(&action)) {
            words.push_back(fmt::format("record {} {}", made->address, made->key));
        } else if (const auto* move = std::get_if<MoveService>(&action)) {
            words.push_back(fmt::format("move {} {}", move->address, move->wanted.port));
        } else if (const auto* served = std::get_if<Serve>(&action)) {
            words.push_back(
                fmt::format("serve {} {}{}", served->address, served->served.port, served->declare ? " declared" : ""));
        } else if (std::holds_alternative<Republish>(action)) {
            words.emplace_back("republish");
        } else if (const auto* retry = std::get_if<RetryAt>(&action)) {
            words.push_back(
                fmt::format("retry {}s", std::chrono::duration_cast<std::chrono::seconds>(retry->due - now).count()));
        }
    }
    return words;
}

using Words = std::vector<std::string>;

/// A machine whose tenant has had `a` made and then deleted.
OnionMachine deleting_a() {
    OnionMachine machine;
    machine.ledger().note_made(machine.ledger().next_request(),
                               {.address = "a", .key = "k", .front_port = 80, .ip = "10.0.0.1", .port = 8080});
    machine.ledger().settle();
    machine.ledger().note_deleted("a");
    return machine;
}

/// A tenant that is connected and live.
const OnionTenantView here{.connected = true, .live = true};

/// A request for the service at the port, with its key, as queued: the address that the key makes is held.
OnionRequest queue_add(OnionMachine& machine, std::string address, std::uint16_t port = 8080,
                       Asked asked = Asked::as_described) {
    const std::uint64_t request = machine.ledger().next_request();
    machine.ledger().note_remade(address, request);
    return {.service = {.name = "t", .ip_address = "10.0.0.1", .ed25519_key = "k", .port = port, .virtual_port = 80},
            .request = request,
            .asked = asked,
            .computed = std::move(address)};
}

/// Onion addresses as the daemon gives them, 56 letters of base32: the one that a request's key makes, and another.
const std::string asked_for = std::string(56, 'a') + ".onion";
const std::string other = std::string(56, 'b') + ".onion";

std::string answer_naming(std::string_view address) {
    return fmt::format("250-ServiceID={}\r\n250 OK\r\n", address.substr(0, address.find('.')));
}

TEST(OnionMachine, TakesInTheServiceThatAnAddOnionsAnswerNames) {
    OnionMachine machine;
    const auto first = queue_add(machine, asked_for);
    EXPECT_EQ(outline(machine.add_onion_answered(first, answer_naming(asked_for), here, {}), {}),
              Words{"take " + asked_for + " 1 8080 k"});
    // With the daemon's own key, and lines of its own.
    const auto second = queue_add(machine, asked_for);
    const auto with_key = fmt::format("250-ServiceID={}\r\n250-PrivateKey=ED25519-V3:new\r\n250-note=x\r\n250 OK\r\n",
                                      std::string(56, 'a'));
    EXPECT_EQ(outline(machine.add_onion_answered(second, with_key, here, {}), {}),
              Words{"take " + asked_for + " 2 8080 new"});
}

TEST(OnionMachine, AnAddOnionsAnswerThatNamesAnotherServiceOrNoOnionAddressCountsAsUnanswered) {
    // It may name another tenant's service, which is neither taken in nor deleted; the daemon may have made the one
    // asked for, which stays held, and is deleted unless the tenant serves it.
    const std::string replies[] = {
        answer_naming(other),
        fmt::format("250-ServiceID={}\r\n250-PrivateKey=ED25519-V3:secret\r\n250 OK\r\n", std::string(56, 'b')),
        "250-ServiceID=ab/../../c\x7f"
        "d\r\n250 OK\r\n",
        "250-ServiceID=" + std::string(56, 'A') + "\r\n250 OK\r\n",
        "250-ServiceID=\r\n250 OK\r\n",
        "250 OK\r\n",
    };
    for (const auto& reply : replies) {
        {
            OnionMachine machine;
            const auto asked = queue_add(machine, asked_for);
            const auto actions = machine.add_onion_answered(asked, reply, here, {});
            EXPECT_EQ(outline(actions, {}), (Words{"disk", "del " + asked_for})) << reply;
            EXPECT_EQ(machine.ledger().may_hold(), Words{asked_for}) << reply;
            // An error, whose copy of the reply holds no key.
            const auto proves_nothing = [](const OnionAction& action) {
                const auto* noted = std::get_if<OnionNote>(&action);
                return noted && noted->level == logging::Level::error && noted->text.contains("with no proof of it") &&
                       !noted->text.contains("secret");
            };
            EXPECT_EQ(std::ranges::count_if(actions, proves_nothing), 1) << reply;
        }
        // An earlier service that waited for it decides.
        {
            OnionMachine machine;
            const auto first = queue_add(machine, other);
            machine.ledger().note_made(first.request, made_service(other, first.service));
            const auto asked = queue_add(machine, asked_for, 8081);
            EXPECT_EQ(outline(machine.add_onion_answered(asked, reply, here, {}), {}),
                      (Words{"disk", "del " + asked_for, "take " + other + " 1 8080 k"}))
                << reply;
        }
        // The one that the tenant serves is not deleted.
        {
            OnionMachine machine;
            const auto asked = queue_add(machine, asked_for);
            const OnionTenantView serving{.connected = true, .live = true, .recorded = asked_for};
            EXPECT_EQ(outline(machine.add_onion_answered(asked, reply, serving, {}), {}), Words{"disk"}) << reply;
        }
    }
}

TEST(OnionMachine, KeepsWhatDecidesInPlaceOfARefusedAddOnion) {
    // Refused alone, it makes nothing, and its address is no longer held.
    {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        EXPECT_EQ(outline(machine.add_onion_answered(asked, "551 Busy\r\n", here, {}), {}), Words{"disk"});
        EXPECT_TRUE(machine.ledger().may_hold().empty());
    }
    // An earlier answer that waited for it decides; dropped unsent, or left unanswered, it counts as refused too.
    for (const int how : {0, 1, 2}) {
        OnionMachine machine;
        const auto first = queue_add(machine, "a.onion");
        const auto second = queue_add(machine, "b.onion", 8081);
        machine.ledger().note_made(first.request, made_service("a.onion", first.service));
        const auto actions = how == 0   ? machine.add_onion_answered(second, "512 Bad\r\n", here, {})
                             : how == 1 ? machine.add_onion_dropped(second, here)
                                        : machine.add_onion_unanswered(second, here, {});
        // Left unanswered, what it may have made is deleted: the tenant keeps the earlier one.
        EXPECT_EQ(outline(actions, {}), (how == 2 ? Words{"disk", "del b.onion", "take a.onion 1 8080 k"}
                                                  : Words{"disk", "take a.onion 1 8080 k"}))
            << how;
        // Left unanswered, the daemon may have made it: held, to be deleted.
        EXPECT_EQ(machine.ledger().may_hold(), (how == 2 ? Words{"a.onion", "b.onion"} : Words{"a.onion"})) << how;
    }
    // Left unanswered for a tenant that has gone meanwhile: no later service of its own will supersede it. But not
    // the service that a live tenant serves.
    {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        EXPECT_EQ(outline(machine.add_onion_unanswered(asked, {}, {}), {}), (Words{"disk", "del a.onion"}));
        const auto again = queue_add(machine, "a.onion");
        EXPECT_EQ(
            outline(machine.add_onion_unanswered(again, {.connected = true, .live = true, .recorded = "a"}, {}), {}),
            Words{"disk"});
    }
    // A move of the service whose deletion was carried out before the daemon refused it is made again where it was.
    {
        OnionMachine machine;
        const auto first = queue_add(machine, "a.onion");
        machine.ledger().note_made(first.request, made_service("a.onion", first.service));
        machine.ledger().settle();
        machine.ledger().note_deleted("a.onion");
        const auto move = queue_add(machine, "a.onion", 9090);
        std::ignore = machine.deletion_answered("a.onion", machine.ledger().deletion_mark(), "250 OK\r\n", {});
        EXPECT_EQ(outline(machine.add_onion_answered(move, "513 Bad\r\n", here, {}), {}),
                  (Words{"disk", "add a.onion 8080 restoring"}));
    }
    // Refused as a collision after a write whose answer was lost: the daemon made it then, so it is deleted and made
    // once more as asked; but only once.
    {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        machine.add_onion_rewritten(asked.request);
        EXPECT_EQ(outline(machine.add_onion_answered(asked, "550 Collision\r\n", here, {}), {}),
                  (Words{"del a.onion", "add a.onion 8080 after-collision"}));
        auto again = queue_add(machine, "a.onion", 8080, Asked::after_collision);
        machine.add_onion_rewritten(again.request);
        // Refused again, what its write may have made is deleted, since the tenant serves nothing there.
        EXPECT_EQ(outline(machine.add_onion_answered(again, "550 Collision\r\n", here, {}), {}),
                  (Words{"disk", "del a.onion"}));
    }
}

TEST(OnionMachine, AnAddOnionsAnswerWithoutAReadableCodeMakesNothing) {
    // What follows such a line, also what reads like a made service, is not the daemon's 250.
    OnionMachine machine;
    const auto asked = queue_add(machine, "a.onion");
    EXPECT_EQ(outline(machine.add_onion_answered(asked, "2500 OK\r\n250-ServiceID=a\r\n250 OK\r\n", here, {}), {}),
              Words{"disk"});
    EXPECT_TRUE(machine.ledger().may_hold().empty());
}

TEST(OnionMachine, TakesInAServiceAsTheTenantNowIs) {
    const auto live = [](std::string recorded, std::uint16_t port = 8080) {
        return OnionTenantView{
            .connected = true,
            .live = true,
            .recorded = std::move(recorded),
            .wanted = HiddenServiceConfig{.name = "t", .ip_address = "10.0.0.1", .port = port, .virtual_port = 80}};
    };
    // The new service supersedes the recorded one and the answer that waited for it; it is served where it is, and
    // they go once the users' keys are queued for it, whether or not its list had come then.
    for (const bool queued : {true, false}) {
        OnionMachine machine;
        const auto first = queue_add(machine, "a.onion");
        const auto second = queue_add(machine, "b.onion");
        std::ignore = machine.take_in({"a.onion", first.service, first.request}, live("old.onion"));
        EXPECT_EQ(outline(machine.take_in({"b.onion", second.service, second.request}, live("old.onion")), {}),
                  (Words{"record b.onion k", "serve b.onion 8080 declared"}));
        auto serving = live("b.onion");
        serving.taken_in = "b.onion";
        EXPECT_EQ(outline(machine.keys_moved(serving, queued), {}),
                  (Words{"unkey a.onion", "del a.onion", "unkey old.onion", "del old.onion"}));
        EXPECT_TRUE(machine.keys_moved(serving).empty());
        // An answer for a request before the one taken in is deleted, unless it is the recorded one.
        EXPECT_EQ(outline(machine.take_in({"c.onion", first.service, first.request}, live("b.onion")), {}),
                  Words{"del c.onion"});
        EXPECT_TRUE(machine.take_in({"b.onion", first.service, first.request}, live("b.onion")).empty());
    }
    // Moved while it was being made, it is made again where the record says, and its answer declares it; but not when
    // the daemon refused to move it.
    {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        EXPECT_EQ(outline(machine.take_in({"a.onion", asked.service, asked.request}, live("", 9090)), {}),
                  (Words{"record a.onion k", "move a.onion 9090", "serve a.onion 8080"}));
        const auto restored = queue_add(machine, "a.onion", 8080, Asked::restoring);
        EXPECT_EQ(
            outline(machine.take_in({"a.onion", restored.service, restored.request, true}, live("a.onion", 9090)), {}),
            (Words{"record a.onion k", "serve a.onion 8080 declared"}));
    }
    // Disconnected meanwhile, or gone: nobody is served by it, and a record that took it in forgets it.
    for (const bool recorded : {false, true}) {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        OnionTenantView view = live(recorded ? "a.onion" : "");
        view.live = false;
        Words expected{"del a.onion"};
        // Its deletion is only queued.
        if (recorded) expected.insert(expected.end(), {"forget a.onion unanswered", "unkey a.onion"});
        EXPECT_EQ(outline(machine.take_in({"a.onion", asked.service, asked.request}, view), {}), expected);
    }
    {
        OnionMachine machine;
        const auto asked = queue_add(machine, "a.onion");
        EXPECT_EQ(outline(machine.take_in({"a.onion", asked.service, asked.request}, {.known = false}), {}),
                  Words{"del a.onion"});
        // Its machine goes once the deletion is answered.
        EXPECT_FALSE(machine.ledger().is_spent());
        machine.ledger().note_deleted("a.onion");
        std::ignore = machine.deletion_answered("a.onion", machine.ledger().deletion_mark(), "250 OK\r\n", {});
        EXPECT_TRUE(machine.ledger().is_spent());
    }
}

TEST(OnionMachine, TakesADeletionsAnswerByItsCode) {
    const Instant now{};
    const struct {
        std::string_view reply;
        Words actions;
    } cases[] = {
        {"250 OK\r\n", {"disk", "withdrawn a"}},
        // A reply's lines share its code.
        {"250-note=nothing\r\n250 OK\r\n", {"disk", "withdrawn a"}},
        {"552 Unknown service\r\n", {"disk", "withdrawn a"}},
        {"551 Busy\r\n", {"disk", "retry 5s"}},
        {"510 Unrecognized command\r\n", {"disk", "retry 5s"}},
        {"garbage\r\n", {"disk", "retry 5s"}},
        {"2500 OK\r\n250 OK\r\n", {"disk", "retry 5s"}},
    };
    for (const auto& [reply, expected] : cases) {
        auto machine = deleting_a();
        EXPECT_EQ(outline(machine.deletion_answered("a", machine.ledger().deletion_mark(), reply, now), now), expected)
            << reply;
        EXPECT_EQ(machine.ledger().refused_deletions().empty(), expected.back() != "retry 5s") << reply;
    }
}

TEST(OnionMachine, LeavesTheAnswerOfADeletionThatAMoveAndALaterDeletionOvertookToTheLaterOne) {
    auto machine = deleting_a();
    const auto first = machine.ledger().deletion_mark();
    machine.ledger().note_remade("a", machine.ledger().next_request());
    machine.ledger().note_deleted("a");
    for (const auto* reply : {"250 OK\r\n", "551 Busy\r\n"}) {
        EXPECT_TRUE(outline(machine.deletion_answered("a", first, reply, {}), {}).empty()) << reply;
    }
    EXPECT_TRUE(outline(machine.deletion_unanswered("a", first, {}), {}).empty());
    EXPECT_EQ(machine.ledger().may_hold(), Words{"a"});
    EXPECT_EQ(outline(machine.deletion_answered("a", machine.ledger().deletion_mark(), "250 OK\r\n", {}), {}),
              (Words{"disk", "withdrawn a"}));
}

TEST(OnionMachine, AsksAgainForARefusedDeletionAfterAPauseThatGrowsWithEachRefusal) {
    auto machine = deleting_a();
    Instant now{};
    const OnionTenantView view;
    EXPECT_EQ(outline(machine.deletion_unanswered("a", machine.ledger().deletion_mark(), now), now), Words{"retry 5s"});
    EXPECT_EQ(machine.next_retry(), now + 5s);
    EXPECT_TRUE(machine.retry_due(now + 4s, view).empty());
    now += 5s;
    EXPECT_EQ(outline(machine.retry_due(now, view), now), Words{"del a"});
    EXPECT_FALSE(machine.next_retry());
    machine.ledger().note_deleted("a");
    EXPECT_EQ(outline(machine.deletion_answered("a", machine.ledger().deletion_mark(), "551 Busy\r\n", now), now),
              (Words{"disk", "retry 10s"}));
    // Answered meanwhile, by a deletion that the login asked for: the retry finds nothing to delete.
    machine.ledger().note_deleted("a");
    EXPECT_EQ(outline(machine.deletion_answered("a", machine.ledger().deletion_mark(), "250 OK\r\n", now), now),
              (Words{"disk", "withdrawn a"}));
    EXPECT_TRUE(machine.retry_due(now + 10s, view).empty());
    // A copy of the answered deletion, dropped unanswered, is no refusal.
    EXPECT_TRUE(machine.deletion_unanswered("a", machine.ledger().deletion_mark(), now).empty());
}

TEST(OnionMachine, ALoginDeletesAgainWhatTheDaemonKeptButTheServiceThatTheTenantServes) {
    auto machine = deleting_a();
    const Instant now{};
    std::ignore = machine.deletion_answered("a", machine.ledger().deletion_mark(), "551 Busy\r\n", now);
    std::ignore = machine.adopt_left_over({"b"});
    EXPECT_EQ(outline(machine.login({}, now), now), (Words{"del a", "del b"}));
    EXPECT_EQ(outline(machine.login({.live = true, .recorded = "b"}, now), now), Words{"del a"});
    // A removed tenant serves nothing, nor does one whose connection is gone or whose record names no final port.
    EXPECT_EQ(outline(machine.login({.live = true, .removed = true, .recorded = "b"}, now), now),
              (Words{"del a", "del b"}));
    EXPECT_EQ(outline(machine.login({.live = true, .deactivated = true, .recorded = "b"}, now), now),
              (Words{"del a", "del b"}));
    EXPECT_EQ(outline(machine.login({.recorded = "b"}, now), now), (Words{"del a", "del b"}));
    // Nor does a retry delete it.
    EXPECT_TRUE(outline(machine.retry_due(now + 5s, {.live = true, .recorded = "a"}), now).empty());
}

/// A tenant whose record names `recorded` and publishes it, before its manager has authenticated it.
OnionTenantView publishing(std::string recorded) {
    return {.recorded = std::move(recorded),
            .wanted = HiddenServiceConfig{.name = "t", .ip_address = "10.0.0.1", .port = 8080, .virtual_port = 80}};
}

TEST(OnionMachine, ALoginKeepsTheServiceThatAnEarlierRunLeftUntilTheNewOneIsMade) {
    // Make before break across a restart: the first login of a new run comes before the tenant is connected, maybe
    // before it is started.
    OnionMachine machine;
    Instant now{};
    std::ignore = machine.adopt_left_over({asked_for, other});
    EXPECT_EQ(outline(machine.login(publishing(asked_for), now), now), (Words{"retry 5s", "del " + other}));
    // Queued as the shell queues it, and answered.
    machine.ledger().note_deleted(other);
    std::ignore = machine.deletion_answered(other, machine.ledger().deletion_mark(), "250 OK\r\n", now);
    // Looked at again once the pause is over: it stays while the tenant's connection runs.
    auto connecting = publishing(asked_for);
    connecting.connected = connecting.live = true;
    now += 5s;
    EXPECT_TRUE(outline(machine.retry_due(now, connecting), now).empty());
    EXPECT_TRUE(outline(machine.login(connecting, now), now).empty());
    // The tenant's new service supersedes it.
    const auto made = queue_add(machine, std::string(56, 'c') + ".onion");
    const auto answered = machine.add_onion_answered(made, answer_naming(made.computed), here, {});
    const auto taken =
        std::ranges::find_if(answered, [](const auto& action) { return std::holds_alternative<TakeIn>(action); });
    ASSERT_NE(taken, answered.end());
    EXPECT_EQ(outline(machine.take_in(std::get<TakeIn>(*taken), connecting), now),
              (Words{"record " + made.computed + " k", "serve " + made.computed + " 8080 declared"}));
    // It keeps the keys that the earlier run loaded until the manager's list brings them to the new one; no pause or
    // login deletes it meanwhile.
    auto serving = connecting;
    serving.recorded = serving.taken_in = made.computed;
    EXPECT_TRUE(outline(machine.keys_moved(serving, false), now).empty());
    EXPECT_TRUE(outline(machine.login(serving, now), now).empty());
    EXPECT_TRUE(outline(machine.retry_due(now + 1h, serving), now).empty());
    EXPECT_EQ(outline(machine.keys_moved(serving, true), now), (Words{"unkey " + asked_for, "del " + asked_for}));
}

TEST(OnionMachine, WhatAServiceSupersedesGoesWithTheTenantBeforeTheUsersKeysReachIt) {
    const auto made = [](OnionMachine& machine, OnionTenantView& view) {
        std::ignore = machine.adopt_left_over({asked_for});
        const auto request = queue_add(machine, std::string(56, 'c') + ".onion");
        std::ignore = machine.take_in({request.computed, request.service, request.request}, view);
        view.recorded = view.taken_in = request.computed;
        return request.computed;
    };
    // Disconnected, or kicked out by its manager, while the earlier run's service waits for the users' keys.
    {
        OnionMachine machine;
        auto view = publishing(asked_for);
        view.connected = view.live = true;
        const auto address = made(machine, view);
        view.live = false;
        EXPECT_EQ(outline(machine.withdraw(view), {}),
                  (Words{"del " + asked_for, "unkey " + asked_for, "del " + address, "unkey " + address}));
        EXPECT_TRUE(machine.keys_moved(view).empty());
    }
    {
        OnionMachine machine;
        auto view = publishing(asked_for);
        view.connected = view.live = true;
        const auto address = made(machine, view);
        EXPECT_EQ(outline(machine.kicked_out(view), {}),
                  (Words{"unkey " + asked_for, "del " + asked_for, "unkey " + address}));
    }
}

TEST(OnionMachine, AServiceThatAnEarlierRunLeftGoesOnceItsTenantTurnsOutGoneOrUnpublished) {
    auto removed = publishing(asked_for);
    removed.removed = true;
    auto deactivated = publishing(asked_for);
    deactivated.deactivated = true;
    deactivated.wanted->port = 0;
    auto portal = publishing(asked_for);
    portal.portal = true;
    auto no_target = publishing(asked_for);
    no_target.wanted->ip_address = "intranet";
    const std::pair<const char*, OnionTenantView> cases[] = {
        {"gone", {.known = false, .removed = true}},
        {"removed", removed},
        {"deactivated", deactivated},
        {"a portal", portal},
        {"no IP address to forward to", no_target},
        {"its record names another", publishing(other)},
    };
    for (const auto& [what, view] : cases) {
        OnionMachine machine;
        std::ignore = machine.adopt_left_over({asked_for});
        EXPECT_EQ(outline(machine.login(view, {}), {}), Words{"del " + asked_for}) << what;
    }
    // Not started, or its connection ended, by the end of the pause.
    OnionMachine machine;
    std::ignore = machine.adopt_left_over({asked_for});
    ASSERT_EQ(outline(machine.login(publishing(asked_for), {}), {}), Words{"retry 5s"});
    EXPECT_EQ(outline(machine.retry_due(Instant{} + 5s, publishing(asked_for)), {}), Words{"del " + asked_for});
    // Within one run, a refused deletion of what the record names is no service left by an earlier run.
    auto within = deleting_a();
    std::ignore = within.deletion_answered("a", within.ledger().deletion_mark(), "551 Busy\r\n", {});
    EXPECT_EQ(outline(within.login(publishing("a"), {}), {}), Words{"del a"});
}

TEST(OnionMachine, BelievesThatTheDaemonHasNoServiceThatAnUnseenWriteMayStillMakeOnlyOnceAPauseIsOver) {
    // The daemon may carry out a command that came just before its connection closed after it has answered the next
    // connection's: an earlier run's last ADD_ONION, or this run's written on a connection lost before its answer.
    const auto left_over = [](OnionMachine& machine, Instant now) {
        std::ignore = machine.adopt_left_over({asked_for});
        EXPECT_EQ(outline(machine.login({}, now), now), Words{"del " + asked_for});
    };
    const auto unanswered = [](OnionMachine& machine, Instant now) {
        const auto asked = queue_add(machine, asked_for);
        EXPECT_EQ(outline(machine.add_onion_unanswered(asked, {}, now), now), (Words{"disk", "del " + asked_for}));
    };
    const std::pair<const char*, void (*)(OnionMachine&, Instant)> cases[] = {{"left over", left_over},
                                                                              {"unanswered", unanswered}};
    for (const auto& [what, written] : cases) {
        OnionMachine machine;
        Instant now{};
        written(machine, now);
        const auto deleted = [&](std::string_view reply) {
            machine.ledger().note_deleted(asked_for);
            return outline(machine.deletion_answered(asked_for, machine.ledger().deletion_mark(), reply, now), now);
        };
        EXPECT_EQ(deleted("552 Unknown\r\n"), (Words{"disk", "retry 5s"})) << what;
        EXPECT_EQ(machine.ledger().may_hold(), Words{asked_for}) << what;
        // A deletion answered within the pause, such as the one that a new service's take-in asks for, tells nothing.
        now += 3s;
        EXPECT_EQ(deleted("552 Unknown\r\n"), Words{"disk"}) << what;
        EXPECT_TRUE(outline(machine.retry_due(now, {}), now).empty()) << what;
        now += 2s;
        EXPECT_EQ(outline(machine.retry_due(now, {}), now), Words{"del " + asked_for}) << what;
        EXPECT_EQ(deleted("552 Unknown\r\n"), (Words{"disk", "withdrawn " + asked_for})) << what;
        EXPECT_TRUE(machine.ledger().may_hold().empty()) << what;
    }
    // A 250 is believed at once: the daemon has carried out what made it.
    OnionMachine deleted;
    left_over(deleted, {});
    deleted.ledger().note_deleted(asked_for);
    EXPECT_EQ(outline(deleted.deletion_answered(asked_for, deleted.ledger().deletion_mark(), "250 OK\r\n", {}), {}),
              (Words{"disk", "withdrawn " + asked_for}));
    // The service that an earlier run left for the tenant to keep meanwhile: its pause counts from the 552.
    OnionMachine spared;
    std::ignore = spared.adopt_left_over({asked_for});
    ASSERT_EQ(outline(spared.login(publishing(asked_for), {}), {}), Words{"retry 5s"});
    spared.ledger().note_deleted(asked_for);
    const Instant answered = Instant{} + 3s;
    EXPECT_EQ(outline(spared.deletion_answered(asked_for, spared.ledger().deletion_mark(), "552 Unknown\r\n", answered),
                      answered),
              (Words{"disk", "retry 5s"}));
    EXPECT_TRUE(outline(spared.retry_due(Instant{} + 5s, {}), {}).empty());
    EXPECT_EQ(outline(spared.retry_due(answered + 5s, {}), {}), Words{"del " + asked_for});
}

TEST(OnionMachine, APublicationThatCouldNotBeSavedIsMadeAgainAfterAPauseThatGrowsWithEachFailure) {
    OnionMachine machine;
    Instant now{};
    EXPECT_EQ(outline(machine.publication_unsaved(now), now), Words{"retry 5s"});
    EXPECT_EQ(machine.next_retry(), now + 5s);
    EXPECT_TRUE(outline(machine.retry_due(now + 4s, here), now).empty());
    now += 5s;
    EXPECT_EQ(outline(machine.retry_due(now, here), now), Words{"republish"});
    EXPECT_FALSE(machine.next_retry());
    EXPECT_EQ(outline(machine.publication_unsaved(now), now), Words{"retry 10s"});
    // Another publication that goes out first makes it.
    const auto made = machine.queue_request(AddOnion{queue_add(machine, asked_for).service, Asked::as_described});
    EXPECT_FALSE(machine.next_retry());
    EXPECT_TRUE(outline(machine.retry_due(now + 10s, here), now).empty());
    // So does a service that the tenant serves by then; and one that it takes in starts the pauses afresh.
    EXPECT_EQ(outline(machine.publication_unsaved(now), now), Words{"retry 20s"});
    auto serving = here;
    serving.recorded = serving.taken_in = asked_for;
    EXPECT_TRUE(outline(machine.retry_due(now + 20s, serving), now).empty());
    std::ignore = machine.take_in({asked_for, made.service, made.request}, here);
    EXPECT_EQ(outline(machine.publication_unsaved(now), now), Words{"retry 5s"});
}

TEST(OnionMachine, ARefusedPublicationIsMadeAgainAfterAPauseThatGrowsWithEachFailure) {
    // Of a live tenant whose record publishes it: refused, or left unanswered on two connections, with the count of a
    // save that failed.
    OnionMachine machine;
    Instant now{};
    auto live = publishing("");
    live.connected = live.live = true;
    auto asked = queue_add(machine, asked_for);
    EXPECT_EQ(outline(machine.add_onion_answered(asked, "551 Busy\r\n", live, now), now), (Words{"disk", "retry 5s"}));
    EXPECT_TRUE(outline(machine.retry_due(now + 4s, live), now).empty());
    now += 5s;
    EXPECT_EQ(outline(machine.retry_due(now, live), now), Words{"republish"});
    asked = queue_add(machine, asked_for);
    EXPECT_EQ(outline(machine.add_onion_unanswered(asked, live, now), now),
              (Words{"disk", "del " + asked_for, "retry 10s"}));
    EXPECT_EQ(outline(machine.publication_unsaved(now), now), Words{"retry 20s"});
    // Taken in as its record describes it, the next failure waits 5 s again, and nothing is due meanwhile.
    asked = queue_add(machine, other);
    std::ignore = machine.take_in({other, asked.service, asked.request}, live);
    EXPECT_FALSE(machine.next_retry());
    // Not for a tenant that is not live, or whose record does not publish it, nor once it is withdrawn.
    auto deactivated = live;
    deactivated.deactivated = true;
    deactivated.wanted->port = 0;
    for (const auto& view : {here, publishing(""), deactivated}) {
        const auto refused = queue_add(machine, asked_for);
        const auto actions = machine.add_onion_answered(refused, "551 Busy\r\n", view, now);
        EXPECT_TRUE(std::ranges::none_of(actions, [](const auto& action) {
            return std::holds_alternative<RetryAt>(action);
        })) << view.live;
    }
    asked = queue_add(machine, asked_for);
    EXPECT_EQ(outline(machine.add_onion_answered(asked, "551 Busy\r\n", live, now), now), (Words{"disk", "retry 5s"}));
    std::ignore = machine.withdraw(live);
    EXPECT_FALSE(machine.next_retry());
}

TEST(OnionMachine, ARefusedMoveIsMadeAgainAsANewServiceWhileTheOldOneServes) {
    // The daemon would not move the service to port 9090: the tenant keeps it at 8080, and is published again, as a
    // login would, with a new service that supersedes the old one once it is made.
    OnionMachine machine;
    Instant now{};
    const auto first = queue_add(machine, asked_for);
    auto serving = publishing(asked_for);
    serving.connected = serving.live = true;
    serving.taken_in = asked_for;
    std::ignore = machine.take_in({asked_for, first.service, first.request}, serving);
    serving.wanted->port = 9090;
    const auto move = queue_add(machine, asked_for, 9090);
    EXPECT_EQ(outline(machine.add_onion_answered(move, "513 Bad\r\n", serving, now), now),
              (Words{"disk", "take " + asked_for + " 2 8080 k restored", "retry 5s"}));
    now += 5s;
    EXPECT_EQ(outline(machine.retry_due(now, serving), now), Words{"republish"});
    // Serving as its record describes it, nothing is published again.
    std::ignore = machine.publication_unsaved(now);
    serving.wanted->port = 8080;
    EXPECT_TRUE(outline(machine.retry_due(now + 10s, serving), now).empty());
}

TEST(OnionMachine, ALoginLeavesToItsRemakeAnAddressThatACollisionDeletesAndMakesAgain) {
    // A publication whose answer was lost, written again at a login and refused as a collision: the daemon made it
    // the first time, so it is deleted and made once more, in that order.
    OnionMachine machine;
    const auto asked = queue_add(machine, asked_for);
    machine.add_onion_rewritten(asked.request);
    const auto actions = machine.add_onion_answered(asked, "550 Collision\r\n", here, {});
    ASSERT_EQ(outline(actions, {}), (Words{"del " + asked_for, "add " + asked_for + " 8080 after-collision"}));
    // Queued as the shell queues them.
    machine.ledger().note_deleted(asked_for);
    const auto addition =
        std::ranges::find_if(actions, [](const auto& action) { return std::holds_alternative<AddOnion>(action); });
    const auto remade = machine.queue_request(std::get<AddOnion>(*addition));
    // The login's retry of refused deletions comes after both: a DEL_ONION behind the remake would delete what it
    // makes, the service that the tenant then takes in.
    EXPECT_TRUE(machine.ledger().refused_deletions().empty());
    EXPECT_TRUE(outline(machine.login(here, {}), {}).empty());
    EXPECT_EQ(outline(machine.add_onion_answered(remade, "250-ServiceID=" + std::string(56, 'a') + "\r\n250 OK\r\n",
                                                 here, {}),
                      {}),
              Words{"take " + asked_for + " 2 8080 k"});
}

TEST(OnionMachine, ALiveTenantKeepsTheDeletedAddressThatItsRecordNamesForItsNextServiceToSupersede) {
    auto machine = deleting_a();
    std::ignore = machine.deletion_answered("a", machine.ledger().deletion_mark(), "250 OK\r\n", Instant{});
    EXPECT_TRUE(machine.withdrawn("a", {.live = true, .recorded = "a"}).empty());
    EXPECT_EQ(outline(machine.withdrawn("a", {.recorded = "a"}), Instant{}), Words{"forget a"});
    // Made again with its key meanwhile: the record keeps it.
    machine.ledger().note_remade("a", machine.ledger().next_request());
    EXPECT_TRUE(machine.withdrawn("a", {.recorded = "a"}).empty());
}

Task<> delete_one(OnionServiceBook* book) {
    const auto turn = co_await book->take_turn("net", "waited");
    turn.ledger().note_deleted("a.onion");
}

ASYNC_TEST(OnionServiceBook, LetsASpentLedgerGoOnceNobodyWaitsForIt) {
    OnionServiceBook book;
    {
        auto turn = co_await book.take_turn("net", "gone");
        turn.ledger().note_removed();
        auto other = co_await book.take_turn("net", "stays");
    }
    EXPECT_EQ(book.tenants_of("net"), std::vector<std::string>{"stays"});
    // Looked up without making one, the spent machine stays gone.
    EXPECT_FALSE(co_await book.take_kept_turn("net", "gone"));
    EXPECT_TRUE(co_await book.take_kept_turn("net", "stays"));
    EXPECT_EQ(book.tenants_of("net"), std::vector<std::string>{"stays"});

    // Somebody waits for the turn: the ledger stays, and what the waiter tells it is not lost.
    auto first = co_await book.take_turn("net", "waited");
    first.ledger().note_removed();
    spawn(delete_one(&book));
    co_await sleep_for(10ms);
    first.release();
    co_await sleep_for(10ms);
    const auto again = co_await book.take_turn("net", "waited");
    EXPECT_FALSE(again.ledger().holds("a.onion"));
}

ASYNC_TEST(OnionServiceBook, LetsAllThatItHeldOfARemovedNetworkGo) {
    OnionServiceBook book;
    {
        auto turn = co_await book.take_turn("net", "a");
        turn.ledger().note_kept("x.onion");
        auto other = co_await book.take_turn("other", "b");
    }
    const auto home = book.network("net");
    // A turn held while the network goes keeps its machine until it is let go.
    auto held = co_await book.take_turn("net", "c");
    book.drop_network("net");
    held.ledger().note_kept("y.onion");
    held.release();

    EXPECT_TRUE(book.tenants_of("net").empty());
    EXPECT_FALSE(co_await book.take_kept_turn("net", "a"));
    EXPECT_FALSE(co_await book.take_kept_turn("net", "c"));
    // A new home, with no record and no machine of the old one.
    const auto again = book.network("net");
    EXPECT_NE(again, home);
    EXPECT_FALSE(again->record);
    EXPECT_TRUE(again->machines.empty());
    EXPECT_TRUE((co_await book.take_turn("net", "a")).ledger().refused_deletions().empty());
    EXPECT_EQ(book.tenants_of("other"), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace zolvcore::network::protocol::control_commands
