#include <random>
#include <thread>

#include "link.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using enum CellCommand;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using State = TransportState;

Bytes operator+(const Bytes& a, const Bytes& b) {
    return ByteWriter{}.bytes(a).bytes(b).take();
}

TEST(Cells, AMessageAlwaysEndsWithACellThatIsNotFull) {
    EXPECT_EQ(to_hex(frame_message(check_alv, 0, {})), "000a0000");
    EXPECT_EQ(to_hex(frame_message(version, 0, Bytes{11})), "000100010b");
    EXPECT_EQ(to_hex(frame_message(auth, 5, Bytes(300))).substr(0, 8), "03e80b2c");
    const Bytes full(508, 7);
    EXPECT_EQ(frame_message(auth, 127, full), (Bytes{3, 0xe8, 0xff, 0xfc} + full + Bytes{3, 0xe8, 0xfe, 0}));
}

TEST(Cells, AreReassembledWhereverTheReadsCutThem) {
    // A full cell, another channel's message, an overlong last cell, an empty message and an unknown command.
    const Bytes wire = Bytes{3, 0xe8, 1, 0xfc} + Bytes(508, 'a') + frame_message(auth, 9, Bytes{'b'}) +
                       Bytes{3, 0xe8, 1, 0xff} + Bytes(511, 'a') + frame_message(org_id, 0, {}) + Bytes{0, 3, 0, 0};
    for (std::size_t step = 1; step <= wire.size(); ++step) {
        CellReader reader{max_message_size};
        Lines seen;
        for (std::size_t at = 0; at < wire.size(); at += step) {
            const auto messages = reader.feed(ByteView{wire}.subspan(at, std::min(step, wire.size() - at)));
            for (const Message& message : messages.value()) {
                seen.push_back(
                    fmt::format("{}/{}:{}", to_string(message.command), message.channel, message.payload.size()));
            }
        }
        ASSERT_THAT(seen, ElementsAre("Auth/9:1", "Auth/0:1019", "OrgId/0:0", "Unknown/0:0")) << step;
    }
}

TEST(Cells, AnswersMeetTheirRequestsInOrder) {
    CellReader reader{max_message_size};
    reader.expect_answer(version, 0, {11});
    reader.expect_answer(version, 0, {9});
    const auto messages = reader
                              .feed(frame_message(version, 0, Bytes(600)) + frame_message(version, 0, Bytes(1)) +
                                    frame_message(version, 0, {}))
                              .value();
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0].request->proposed_version, 11);
    EXPECT_EQ(messages[0].payload.size(), 600U);
    EXPECT_EQ(messages[1].request->proposed_version, 9);
    EXPECT_FALSE(messages[2].request);
}

TEST(Cells, TheLimitHoldsForAllChannelsTogetherButNotForFinishedMessages) {
    CellReader reader{1016};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.feed(frame_message(auth, 0, Bytes(1016)))->size(), 1U);
    EXPECT_TRUE(reader.feed(Bytes{3, 0xe8, 1, 0xfc} + Bytes(508) + Bytes{3, 0xe8, 3, 0xfc} + Bytes(508)));
    EXPECT_FALSE(reader.feed(frame_message(auth, 2, Bytes(1))));
    EXPECT_TRUE(reader.feed(frame_message(auth, 3, {}))->empty());
}

TEST(Cells, TheTableFollowsStateAndVersion) {
    const auto allowed = [](State state, RfcVersion rfc_version) {
        Lines names;
        for (const auto& [command, cell] : find_cell_handlers(state, rfc_version)) {
            names.emplace_back(to_string(command));
        }
        return fmt::to_string(fmt::join(names, " "));
    };
    EXPECT_EQ(allowed(State::registration_key, 2), "CheckAlv");
    EXPECT_EQ(allowed(State::pre_synchronisation, 5), "OrgId");
    EXPECT_EQ(allowed(State::pre_synchronisation, 6), "OrgId AccessLog");
    EXPECT_EQ(allowed(State::auth_compliance_check, 6), "");
    EXPECT_EQ(allowed(State::monitoring, 11), "CheckAlv Error");
    EXPECT_EQ(allowed(State::version, 12), "");
}

ASYNC_TEST(Dispatch, WhatAStateDoesNotAllowIsNeitherSentNorKeptForLater) {
    Link link;
    co_await link.enter(State::authenticate);
    co_await send_cell(link.connection, list_info);
    co_await send_cell(link.connection, auth, {}, 128);
    EXPECT_EQ(co_await link.receive(auth_chall, "\1\0\0\0\1"s), "");
    EXPECT_EQ(co_await link.receive(auth, "\1", 3), "") << "nothing was asked on that channel";
    EXPECT_EQ(co_await link.receive(auth, "\1"), ">AuthenticateChall");
    EXPECT_EQ(co_await link.receive(auth_chall, "\1\0\0\0\0"s), ">AuthComplianceCheck");
}

ASYNC_TEST(Dispatch, MoreCellsInOneReadThanTheQueuesHoldAreAllHandled) {
    Link link;
    co_await link.enter(State::user_synchronisation);
    Bytes wire;
    for (int i = 0; i < 256; ++i) wire = wire + frame_message(new_serv, 0, {});
    const auto earlier = link.events.size();
    co_await link.receive(wire);
    EXPECT_EQ(link.events.size() - earlier, 256U);
}

ASYNC_TEST(Dispatch, AMessageOfAnEarlierAttemptIsDropped) {
    Link link;
    co_await link.connect();
    co_await transport_read_callback(link.connection, frame_message(version, 0, Bytes{1}));
    co_await link.connect();
    EXPECT_EQ(co_await link.reaction(), R"(Version[\u{b}] Version[\u{b}])");
}

ASYNC_TEST(Dispatch, NothingBehindAFinalRefusalIsHandled) {
    Link link;
    co_await link.enter(State::auth_compliance_check);
    const auto verdict = [](std::uint8_t status) { return frame_message(auth_compliance_check, 0, Bytes{status}); };
    EXPECT_EQ(co_await link.receive(verdict(0) + verdict(1)), "stop");
}

ASYNC_TEST(Dispatch, AnEndlessMessageClosesTheConnection) {
    Link link;
    co_await link.enter(State::monitoring);
    (co_await write_connection(link.connection))->data<TransportData>()->reader = CellReader{1000};
    co_await transport_read_callback(link.connection, frame_message(error, 0, Bytes(1001)));
    (co_await write_connection(link.connection))->data<TransportData>()->reader = CellReader{1000};
    EXPECT_EQ(co_await link.reaction(), "reconnect");
}

/// Made of what separates and begins the fields of real payloads.
Bytes random_payload(std::mt19937& random) {
    const Lines pieces{"\0"s, "\0"s, "\1", "\1", "\xff", ":", "22", "NULL", "{}", "10.0.0.1", onion};
    ByteWriter payload;
    for (auto count = random() % 9; count > 0; --count) payload.text(pieces[random() % pieces.size()]);
    return payload.take();
}

ASYNC_TEST(Dispatch, NoHandlerIsUpsetByAnyPayloadOrTenant) {
    std::mt19937 random;
    for (const auto& [state, versions] : cell_handler_table()) {
        Link link{state == State::service_synchronisation ? service_tenant() : user_tenant()};
        co_await link.enter(state);
        const TenantHandle tenants[] = {link.tenant, make_locked<TenantConfig>(), nullptr};
        for (const auto& [command, allowed] : versions.at(rfc::latest)) {
            for (int i = 0; i < 60; ++i) {
                ReceivedCell cell{*co_await transport_context(link.connection),
                                  {command, 0, RequestContext{}, random_payload(random)}};
                cell.tenant = tenants[i % 3];
                const Outcome outcome = co_await allowed.handler(cell);
                if (command == error) EXPECT_EQ(outcome, Outcome::reconnect);
            }
        }
    }
}

constexpr Duration period = 30ms;

/// Returns at the transport's next step of its own.
Task<std::string> next_tick(Link& link) {
    const auto mailbox = (co_await read_connection(link.connection))->mailbox;
    co_await mailbox->wait_for_message();
    const auto message = mailbox->try_receive();
    co_return std::holds_alternative<Bytes>(*message) ? to_hex(std::get<Bytes>(*message)) : "close";
}

Task<> answer_check(Link& link) {
    return transport_read_callback(link.connection, frame_message(check_alv, 0, {}));
}

ASYNC_TEST(CheckAlive, OnlyAnUnansweredCheckClosesTheLink) {
    Link link{user_tenant(), period};
    co_await link.connect();
    EXPECT_EQ(co_await next_tick(link), "000100010b");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(co_await next_tick(link), "000a0000");
        co_await answer_check(link);
        std::this_thread::sleep_for(3 * period);  // The whole agent stands still, so the next tick is late.
    }
    EXPECT_EQ(co_await next_tick(link), "000a0000");
    EXPECT_EQ(co_await next_tick(link), "close");
}

ASYNC_TEST(CheckAlive, AStateWithoutChecksMayBePassedThroughButNotStayedIn) {
    const support::LogCapture log;
    Link link{user_tenant(), period};
    co_await link.connect();
    co_await next_tick(link);
    EXPECT_EQ(co_await next_tick(link), "000a0000");

    // The answer comes where it is not allowed, and one tick falls there.
    co_await change_transport_state(link.connection, State::auth_compliance_check);
    co_await answer_check(link);
    while (!log.contains("Cannot send Cell with command number CheckAlv")) co_await yield();
    co_await change_transport_state(link.connection, State::monitoring);
    EXPECT_EQ(co_await next_tick(link), "000a0000");

    co_await answer_check(link);
    co_await change_transport_state(link.connection, State::auth_compliance_check);
    EXPECT_EQ(co_await next_tick(link), "close");
}

ASYNC_TEST(Transport, ClosingEndsTheTimerAndTheConnectionKeepsNothingAlive) {
    const support::LogCapture log;
    Weak<Connection> connection;
    Weak<TenantConfig> tenant;
    {
        Link link;
        co_await link.enter(State::user_synchronisation);
        EXPECT_THAT((co_await link.data()).public_key, testing::AllOf(testing::SizeIs(44), EndsWith("=")));
        EXPECT_EQ((co_await connection_transport_tenant(link.connection))->manager_address, onion);
        co_await register_state_handlers(State::user_synchronisation).teardown(link.connection);
        connection = link.connection;
        tenant = link.tenant;
    }
    EXPECT_TRUE(co_await support::eventually([&] { return connection.expired() && tenant.expired(); }));
    EXPECT_THAT(log.text(), HasSubstr("received a channel closing message"));
}

}  // namespace

}  // namespace zolvcore::network::protocol::transport
