// The connection task and the two small protocols on it, against real sockets.
#include "zolvcore/network/connection/connection.hpp"

#include "base/net/tcp.hpp"
#include "support/support.hpp"
#include "zolvcore/network/protocol/socks5/socks5.hpp"
#include "zolvcore/network/protocol/tcp_reachability/tcp_reachability.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::connection {
namespace {

using enum ConnectionState;
using namespace std::string_view_literals;
using protocol::tcp_reachability::probe_tcp_reachability;
using support::eventually;
using support::LogCapture;
using testing::ElementsAre;

/// A port that refuses connections until `open` is called, and the status events of connections to it.
struct Peer {
    // Port 0 lets the system choose a free port. Binding without listening reserves it while
    // connections to it are still refused.
    TcpListener listener = TcpListener::bind("127.0.0.1", 0).value();
    // Subscribed on construction, before a launch can publish anything, so the first connecting
    // event is not missed.
    Receiver<ConnectionStatusEvent> events = pub_sub::subscribe<ConnectionStatusEvent>();

    void open() { listener.listen().value(); }
    Task<TcpStreamPtr> accept() { co_return (co_await listener.accept()).value(); }

    Task<ConnectionHandle> launch(ReconnectionPolicy policy, StateHandlerSet handlers = {}, ProtocolData data = {}) {
        auto handle = make_locked<Connection>(Connection{"127.0.0.1", listener.port(), policy, handlers, data});
        co_await spawn_connection_task(handle);
        co_return handle;
    }

    // Takes events up to and including `last`. A later call goes on after that event, so a test
    // can check one stretch of states after another.
    Task<std::vector<ConnectionState>> states_until(ConnectionState last) {
        std::vector<ConnectionState> states;
        while (states.empty() || states.back() != last) states.push_back((co_await events.receive())->state);
        co_return states;
    }
};

Task<std::string> read_text(Stream& stream, std::size_t size) {
    Bytes bytes(size);
    EXPECT_TRUE(co_await stream.read_exact(bytes));
    co_return text_of(bytes);
}

// A read of zero bytes means that the other side has closed; a byte that still arrives makes this
// false.
Task<bool> has_ended(Stream& stream) {
    std::array<std::uint8_t, 1> byte{};
    co_return (co_await stream.read_some(byte)) == 0U;
}

// The text is taken by value because the coroutine may run after the caller's temporary is gone.
// The trace is a reference and must outlive the task.
Task<> record(std::string& trace, std::string text) {
    trace += text;
    co_return;
}

ASYNC_TEST(Connection, StartsTheProtocolAfreshAfterThePeerCloses) {
    Peer peer;
    peer.open();
    std::string trace;
    const auto setup = [&](ConnectionHandle handle) -> Task<> {
        // Increments the number in the connection's own data. Both runs record setup1, which shows
        // that the second one starts from the initial 0 again and not from 1.
        trace += fmt::format("setup{} ", ++*(co_await write_connection(handle))->data<int>());
    };
    const auto handle = co_await peer.launch(
        {.retry_pause = 1ms},
        {.read = [&](ConnectionHandle, Bytes bytes) { return record(trace, std::string{text_of(bytes)}); },
         .setup = setup,
         .peer_closed = [&](ConnectionHandle) { return record(trace, "peer_closed "); },
         .teardown = [&](ConnectionHandle) { return record(trace, "teardown "); }},
        0);

    auto first = co_await peer.accept();
    EXPECT_TRUE(co_await first->write_all(bytes_of("hello ")));
    first.reset();
    const auto second = co_await peer.accept();
    // Waits for the second setup before resetting, or the reset could come first and change the
    // trace.
    CO_ASSERT(co_await eventually([&] { return trace.contains("teardown setup"); }));
    reset_connection(*co_await read_connection(handle));

    EXPECT_THAT(co_await peer.states_until(closed),
                ElementsAre(connecting, established, connecting, established, closed));
    // There is one peer_closed for two teardowns: the second connection is ended from this side.
    EXPECT_EQ(trace, "setup1 hello peer_closed teardown setup1 teardown ");
}

ASYNC_TEST(Connection, OfTwoLaunchesOneRunsAndALaunchAfterACloseRunsAgain) {
    Peer peer;
    peer.open();
    const auto handle = co_await peer.launch({});
    // Launches the same handle while its first task is there. A second task would add another
    // connecting to the states below.
    co_await spawn_connection_task(handle);
    EXPECT_THAT(co_await peer.states_until(established), ElementsAre(connecting, established));

    co_await close_with_no_reconnection(handle);
    co_await spawn_connection_task(handle);
    EXPECT_THAT(co_await peer.states_until(established), ElementsAre(idle, connecting, established));
}

ASYNC_TEST(Connection, ACloseEndsALaunchThatHasNotStartedYet) {
    const LogCapture log;
    Peer peer;
    // The close follows the launch at once, before the task has begun to connect. The log line
    // tells when the task has noticed, and only then does the absence of events mean anything.
    co_await close_with_no_reconnection(co_await peer.launch({}));
    CO_ASSERT(co_await eventually([&] { return log.contains("Connection asked for closing before starting"); }));
    EXPECT_FALSE(peer.events.try_receive());
}

ASYNC_TEST(Connection, ACallbackMaySendMoreThanTheMailboxHoldsAndThenClose) {
    Peer peer;
    peer.open();
    const auto flood = [](ConnectionHandle handle) -> Task<> {
        // If a send waited for room here, and the task that empties the mailbox were the one
        // running this callback, neither could go on.
        for (int i = 0; i < 300; ++i) co_await send_to_connection(handle, to_bytes("x"));
        co_await close_with_no_reconnection(handle);
    };
    co_await peer.launch({}, {.setup = flood});
    const auto stream = co_await peer.accept();
    // All 300 bytes arrive before the end of the stream, so a close does not discard what was
    // queued before it.
    EXPECT_EQ(co_await read_text(*stream, 300), std::string(300, 'x'));
    EXPECT_TRUE(co_await has_ended(*stream));
}

ASYNC_TEST(Connection, APeerThatTakesNoBytesCannotPreventAClose) {
    Peer peer;
    peer.open();
    const auto handle = co_await peer.launch({});
    co_await peer.states_until(established);
    // These 32 MiB are meant to exceed what the socket buffers take. The peer never reads, so the
    // write cannot finish and the close has to get past it.
    co_await send_to_connection(handle, Bytes(32 << 20));
    co_await close_with_no_reconnection(handle);
    EXPECT_TRUE(co_await with_timeout(20s, peer.states_until(idle)));
}

ASYNC_TEST(Connection, SteadyWritesDoNotPostponeAReconnection) {
    const LogCapture log;
    Peer peer;
    const auto handle = co_await peer.launch({.retry_pause = 50ms});
    const auto keep_writing = [&]() -> Task<> {
        // Never ends by itself, so only the other side of the race can decide it. About 50 writes
        // fall into each 50 ms pause; a pause that began anew with each write would never run out.
        for (;; co_await sleep_for(1ms)) co_await send_to_connection(handle, to_bytes("x"));
    };
    EXPECT_TRUE(
        std::get<0>(co_await race(eventually([&] { return log.count("Trying to connect") >= 3; }), keep_writing())));
}

ASYNC_TEST(Connection, LimitedAttemptsFollowAtOnceAfterAFailureButNotAfterAnEstablishedConnection) {
    Peer peer;
    const auto handle = co_await peer.launch({.retry_pause = 1h, .max_attempts = 2});
    // The first attempt and two more make three. With a pause of an hour, they can only have
    // followed each other without waiting.
    EXPECT_THAT(co_await peer.states_until(idle), ElementsAre(connecting, connecting, connecting, idle));

    peer.open();
    co_await spawn_connection_task(handle);
    (co_await peer.accept()).reset();
    co_await peer.states_until(established);
    // After an established connection is lost the hour's pause does apply, so no new connecting
    // may show up in this short time.
    EXPECT_FALSE(co_await with_timeout(100ms, peer.events.receive()));
}

/// Launches a SOCKS5 connection whose next protocol records what it reads.
Task<ConnectionHandle> launch_socks5(Peer& peer, std::string host, std::string& trace) {
    // The enclosing function is no coroutine, so these handlers are copied into the data before it
    // returns. They refer to the caller's trace, which must live as long as they may be called.
    const StateHandlerSet next{
        .read = [&](ConnectionHandle, Bytes bytes) { return record(trace, std::string{text_of(bytes)}); },
        .setup = [&](ConnectionHandle) { return record(trace, "setup "); },
    };
    return peer.launch({.retry_pause = 1h}, protocol::socks5::initial_state(),
                       protocol::socks5::Socks5Data{std::move(host), 5000, next, 0});
}

Task<TcpStreamPtr> accept_greeting(Peer& peer) {
    auto stream = co_await peer.accept();
    // Version 5, one method offered, and that is 0, no authentication. The sv suffix keeps the
    // zero byte, at which a plain C string would end.
    EXPECT_EQ(co_await read_text(*stream, 3), "\5\1\0"sv);
    EXPECT_TRUE(co_await stream->write_all(bytes_of("\5\0"sv)));
    co_return stream;
}

ASYNC_TEST(Socks5, ConsumesExactlyTheReplyOfEachAddressTypeHoweverItIsCut) {
    Peer peer;
    peer.open();
    // Address types 1, 3 and 4 carry four bytes, a length byte with a name, and sixteen bytes. The
    // undefined type 7 is expected to be consumed like type 1.
    for (const auto bound : {"\1ABCD"sv, "\3\4name"sv, "\4ABCDEFGHIJKLMNOP"sv, "\7ABCD"sv}) {
        std::string trace;
        co_await launch_socks5(peer, "m.onion", trace);
        const auto stream = co_await accept_greeting(peer);
        // The host is preceded by its length, 7, and followed by port 5000, which is 0x1388 in
        // network order: 4 + 1 + 7 + 2 = 14 bytes.
        EXPECT_EQ(co_await read_text(*stream, 14), "\5\1\0\3\7m.onion\x13\x88"sv);

        // Sends the reply byte by byte up to the first of the two port bytes. The second one
        // shares a write with "first", so the reader must split that write exactly there.
        for (const char byte : fmt::format("{}{}P", "\5\0\0"sv, bound)) {
            EXPECT_TRUE(co_await stream->write_all(bytes_of({&byte, 1})));
            co_await sleep_for(1ms);
        }
        EXPECT_TRUE(co_await stream->write_all(bytes_of("Pfirst")));
        EXPECT_TRUE(co_await eventually([&] { return trace.size() >= 11; }));
        EXPECT_EQ(trace, "setup first");
    }
}

ASYNC_TEST(Socks5, ARefusalOrAnOverlongHostClosesTheConnection) {
    const LogCapture log;
    Peer peer;
    peer.open();
    std::string trace;

    co_await launch_socks5(peer, "m.onion", trace);
    const auto refused = co_await accept_greeting(peer);
    co_await read_text(*refused, 14);
    // A complete reply with code 4 in its second byte, so the refusal is judged by the code and
    // not by a short read.
    EXPECT_TRUE(co_await refused->write_all(bytes_of("\5\4\0\1ABCDPP"sv)));
    EXPECT_TRUE(co_await has_ended(*refused));
    EXPECT_TRUE(log.contains("Socks5: host unreachable."));

    // The request holds the host's length in one byte, at most 255. With 256 characters the
    // greeting still succeeds, and the connection ends instead of sending a request.
    co_await launch_socks5(peer, std::string(256, 'a'), trace);
    EXPECT_TRUE(co_await has_ended(*co_await accept_greeting(peer)));
    EXPECT_EQ(trace, "");
}

ASYNC_TEST(Reachability, ReportsOnceAndLeavesNoConnectionOpen) {
    Peer peer;
    // Drops the test's own subscription, so the probe must work without another listener to its
    // events.
    peer.events = {};
    EXPECT_FALSE(co_await probe_tcp_reachability("127.0.0.1", peer.listener.port(), 1h));
    peer.open();
    EXPECT_TRUE(co_await probe_tcp_reachability("127.0.0.1", peer.listener.port(), 1h));
    // The probe's connection is still waiting to be accepted; reading its end shows that the probe
    // closed it after reporting.
    EXPECT_TRUE(co_await has_ended(*co_await peer.accept()));
}

}  // namespace
}  // namespace zolvcore::network::connection
