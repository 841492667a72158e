// TLS and WebSocket against themselves and against raw bytes. The tunnel's system tests bring other implementations.
#include "base/net/frame_limit.hpp"
#include "base/net/tcp.hpp"
#include "base/net/tls.hpp"
#include "base/net/websocket.hpp"
#include "support/support.hpp"

namespace base {
namespace {

using testing::HasSubstr;

struct Ends {
    StreamPtr client;
    StreamPtr server;
};

/// With `buffer_size`, the kernel buffers little of what the server writes and the client does not read; the server's
/// side may be given a size of its own.
Task<Ends> tcp_ends(int buffer_size = 0, int server_buffer_size = 0) {
    // Port 0 lets the kernel choose a free port. The client can connect before anyone accepts,
    // since the kernel completes connections to a listening socket by itself.
    auto listener = TcpListener::bind("127.0.0.1", 0).value();
    listener.listen().value();
    auto client = (co_await TcpStream::connect("127.0.0.1", listener.port())).value();
    auto server = (co_await listener.accept()).value();
    if (buffer_size > 0) EXPECT_TRUE(client->set_option(SOL_SOCKET, SO_RCVBUF, buffer_size));
    // The server's side falls back on the common size: `tcp_ends(4096)` sets 4096 on both,
    // `tcp_ends(64 << 10, 8 << 20)` gives the client little room and the server much. Zero leaves
    // the kernel's defaults.
    if (const int size = server_buffer_size > 0 ? server_buffer_size : buffer_size; size > 0) {
        EXPECT_TRUE(server->set_option(SOL_SOCKET, SO_SNDBUF, size));
    }
    co_return Ends{std::move(client), std::move(server)};
}

// Turns a task with a result into one without, so that tasks of different types fit in one vector
// for `join_all`. The caller keeps `result` alive until the task has ended.
template <class T>
Task<> store(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
}

// Handshakes and large transfers need both ends to make progress together: awaited one after the
// other, the first would wait for an answer that the second had not begun to give. The results lie
// in this coroutine's frame, which outlasts both tasks, and both are filled once `join_all`
// returns.
template <class A, class B>
Task<std::pair<A, B>> both(Task<A> first, Task<B> second) {
    std::optional<A> a;
    std::optional<B> b;
    std::vector<Task<>> tasks;
    tasks.push_back(store(std::move(first), a));
    tasks.push_back(store(std::move(second), b));
    co_await join_all(std::move(tasks));
    co_return std::pair{std::move(*a), std::move(*b)};
}

// A count of zero is the orderly end of the stream. A failure is returned instead of the text read
// until then, so callers can tell a cut stream from a complete one.
Task<Result<std::string>> read_all(Stream& stream) {
    std::string text;
    Bytes buffer(5000);
    while (true) {
        const auto count = co_await stream.read_some(buffer);
        if (!count) co_return fail(count.error());
        if (*count == 0) co_return text;
        text += text_of(ByteView{buffer}.first(*count));
    }
}

// The text is taken by value, so it lives in the coroutine's frame for as long as the write may be
// suspended.
Task<Result<>> write_and_shut(Stream& stream, std::string text) {
    if (const auto written = co_await stream.write_all(bytes_of(text)); !written) co_return written;
    co_return co_await stream.shutdown_write();
}

/// A key and a self-signed certificate for localhost and 127.0.0.1, in one text.
std::string new_identity() {
    // The subject's name differs from the alternative names on purpose, so that a name check
    // against the subject can be told from one against the alternatives. The key has no
    // passphrase, and both files are read before the temporary folder goes away.
    const support::TemporaryFolder folder;
    const auto command = fmt::format(
        "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=subject.example "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key -out certificate 2>/dev/null",
        folder.path());
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(folder / "key").value() + read_file(folder / "certificate").value();
}

// The one text of `new_identity` serves as certificate and as key. A failed handshake is reported
// as the client saw it, and the server's result is looked at only if the client succeeded. The
// contexts made here end with this coroutine, while the streams that it returns go on being used.
Task<Result<Ends>> tls_ends(std::string identity, std::string trusted, std::string name) {
    const auto server = TlsServer::from_pem(identity, identity).value();
    const auto client = TlsClient::trusting(certificates_in_pem(trusted).value()).value();
    Ends tcp = co_await tcp_ends();
    auto [near, far] = co_await both(client.connect(std::move(tcp.client), name), server.accept(std::move(tcp.server)));
    if (!near) co_return fail(near.error());
    co_return Ends{std::move(*near), std::move(far.value())};
}

ASYNC_TEST(Tls, ReadingGoesOnAfterTheHalfClose) {
    const std::string identity = new_identity();
    const Ends ends = (co_await tls_ends(identity, identity, "localhost")).value();
    // Far more than one TLS record holds and no multiple of the 5,000 bytes that `read_all` takes
    // at a time, so records and reads don't line up.
    const std::string large(3'000'001, 'x');

    const auto [written, read] = co_await both(write_and_shut(*ends.client, large), read_all(*ends.server));
    EXPECT_TRUE(written && read.value() == large);
    // The client has ended its own direction by now, and the answer must still get through the
    // other one.
    EXPECT_TRUE(co_await write_and_shut(*ends.server, "answer"));
    EXPECT_EQ((co_await read_all(*ends.client)).value(), "answer");
}

ASYNC_TEST(Tls, ACutConnectionIsNoCleanEnd) {
    const std::string identity = new_identity();
    Ends ends = (co_await tls_ends(identity, identity, "127.0.0.1")).value();
    // The server's stream is destroyed without `shutdown_write`, so the client gets no proper TLS
    // end. Reporting an empty text here would hide that data may have been cut off.
    ends.server.reset();
    EXPECT_FALSE(co_await read_all(*ends.client));
}

ASYNC_TEST(Tls, ThePeersDepartureIsSeenBeneathTheRecordsThatItSentBefore) {
    const std::string identity = new_identity();
    const Ends ends = (co_await tls_ends(identity, identity, "localhost")).value();
    EXPECT_TRUE(co_await ends.client->write_all(bytes_of("unread")));
    // Unread data alone is no departure: the wait must still be pending when its 50 ms are over.
    EXPECT_FALSE(co_await with_timeout(50ms, ends.server->departure()));

    EXPECT_TRUE(co_await ends.client->shutdown_write());
    EXPECT_TRUE(co_await with_timeout(5s, ends.server->departure()));
    // Looking for the departure must not use up the records in front of it.
    EXPECT_EQ((co_await read_all(*ends.server)).value(), "unread");
}

ASYNC_TEST(Tls, TheServerMustBeTrustedAndBearTheName) {
    const std::string identity = new_identity();
    // The trusted certificate bears the same names but belongs to another key, so only the trust
    // check can refuse it.
    EXPECT_FALSE(co_await tls_ends(identity, new_identity(), "localhost"));
    // "subject.example" stands in the certificate, but merely as its subject. The empty name and
    // the lone dot must fail the handshake too, not switch the name check off.
    for (const char* name : {"other.example", "subject.example", "127.0.0.2", "", ".", ".localhost", "[::1]"}) {
        EXPECT_FALSE(co_await tls_ends(identity, identity, name)) << name;
    }
    // A certificate and a key from different identities don't belong together, which is found when
    // the server is set up, before any client comes.
    EXPECT_FALSE(TlsServer::from_pem(identity, new_identity()));
    EXPECT_FALSE(TlsServer::from_pem(identity, ""));
}

// Both sides of the handshake run together because the client waits for the server's answer.
Task<std::pair<WebSocket, WebSocket>> websocket_ends() {
    Ends tcp = co_await tcp_ends();
    auto [client, server] =
        co_await both(WebSocket::connect(std::move(tcp.client), "host"), WebSocket::accept(std::move(tcp.server)));
    co_return std::pair{std::move(client.value()), std::move(server.value())};
}

/// A server whose client has only made the handshake. What the client reads starts with the answer to it.
/// A client's opening, written as bytes.
constexpr std::string_view raw_upgrade =
    "GET /any HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The upgrade request is small enough to wait in the kernel's buffers until `accept` reads it. The
// answer is left unread, so each byte that the server sends can be checked as it is on the wire.
Task<std::pair<StreamPtr, WebSocket>> server_with_raw_client(std::size_t largest_frame = WebSocket::usual_largest_frame,
                                                             int buffer_size = 0) {
    Ends tcp = co_await tcp_ends(buffer_size);
    EXPECT_TRUE(co_await tcp.client->write_all(bytes_of(raw_upgrade)));
    co_return std::pair{std::move(tcp.client),
                        (co_await WebSocket::accept(std::move(tcp.server), largest_frame)).value()};
}

// Waits for the end of the stream, so the server must have closed or been destroyed, or be about
// to end it. The HTTP answer is cut off at its blank line, four characters long, and must
// therefore not have been read before.
Task<std::string> frames_until_end(Stream& client) {
    const std::string all = (co_await read_all(client)).value();
    co_return to_hex(bytes_of(all.substr(all.find("\r\n\r\n") + 4)));
}

ASYNC_TEST(WebSocket, ACancelledReceiveLosesNothingAndDoesNotHoldUpSending) {
    auto [client, server] = co_await server_with_raw_client();
    // 81 is a final text frame, 82 a masked payload of two bytes, then come four zero bytes of
    // mask and 68, the "h". The "i" is still to come when the receive below is cancelled.
    EXPECT_TRUE(co_await client->write_all(from_hex("81820000000068").value()));
    EXPECT_FALSE(co_await with_timeout(20ms, server.receive()));
    EXPECT_TRUE(co_await server.send(WebSocket::Kind::text, "!"));

    // The rest of the message, a ping, a pong and a close without a code.
    EXPECT_TRUE(co_await client->write_all(from_hex("69"
                                                    "89810000000007"
                                                    "8a8000000000"
                                                    "888000000000")
                                               .value()));
    EXPECT_EQ((co_await server.receive()).value().value().payload, "hi");
    // A close is no failure: the result has a value, but there is no message in it. On the way to
    // it this call answers the ping and passes over the pong.
    EXPECT_FALSE((co_await server.receive()).value());
    // First the "!" sent between the two receives, then the pong with the ping's own byte 07, then
    // a close with code 1000, which is 03e8, though the peer's close gave none.
    EXPECT_EQ(co_await frames_until_end(*client),
              "810121"
              "8a0107"
              "880203e8");
}

ASYNC_TEST(WebSocket, ClosingWaitsForNobodyAndDestructionEndsTheConnection) {
    auto [client, server] = co_await server_with_raw_client();
    EXPECT_FALSE(co_await with_timeout(1ms, server.receive()));
    EXPECT_TRUE(co_await server.close(WebSocket::CloseCode::policy_violation, "no"));
    {
        // Moving the socket into this block destroys it at the closing brace. The client never
        // answers the close, so this is what lets the read below come to its end.
        const WebSocket dropped = std::move(server);
    }
    // The length 4 covers the two bytes of code 1008, which is 03f0, and the two letters of "no".
    EXPECT_EQ(co_await frames_until_end(*client), "880403f06e6f");
}

ASYNC_TEST(WebSocket, AnOversizedMessageIsRefusedAtItsHeader) {
    // The frame limit is raised to twice the message limit, so that the message limit is the one
    // that refuses.
    auto [client, server] = co_await server_with_raw_client(2 * max_message_size);
    // ff marks a masked frame with an eight-byte length, here 0x04000001, which is 64 MiB and one
    // byte. No payload follows, so a server that waited for it would hang.
    EXPECT_TRUE(co_await client->write_all(from_hex("82ff000000000400000100000000").value()));
    const auto received = co_await server.receive();
    CO_ASSERT(!received);
    EXPECT_THAT(received.error().text, HasSubstr("limit"));
}

ASYNC_TEST(WebSocket, AnOversizedFrameIsRefusedAfterTheMessagesBeforeIt) {
    auto [client, server] = co_await server_with_raw_client();
    // Both frames arrive in one write: a whole "!" and then a header that announces 16 MiB and one
    // byte. The refusal must not swallow the good message in front of it, even if one read brings
    // both.
    EXPECT_TRUE(co_await write_and_shut(*client, std::string{text_of(from_hex("81810000000021"
                                                                              "82ff000000000100000100000000")
                                                                         .value())}));
    EXPECT_EQ((co_await server.receive()).value().value().payload, "!");
    const auto received = co_await server.receive();
    CO_ASSERT(!received);
    EXPECT_THAT(received.error().text, HasSubstr("limit"));
}

/// A frame from a client, with a mask that changes nothing.
Bytes masked_frame(std::uint8_t opening, std::size_t length, std::string_view payload = {}) {
    // The length is given apart from the payload, so a header can promise bytes that never follow.
    ByteWriter writer;
    writer.u8(opening);
    // Up to 125 bytes the length fits in the second byte; from 126 on that byte says 126 and two
    // more hold the length, so 200 is written as fe 00 c8. Lengths above 65,535 would be cut short
    // by the cast.
    if (length < 126) {
        writer.u8(static_cast<std::uint8_t>(0x80 | length));
    } else {
        writer.u8(0x80 | 126).u16(static_cast<std::uint16_t>(length));
    }
    // The payload is combined with the mask by exclusive or, so a mask of zero leaves it readable.
    return writer.u32(0).text(payload).take();
}

// The usual case, in which the header tells the truth about the payload.
Bytes masked_frame(std::uint8_t opening, std::string_view payload) {
    return masked_frame(opening, payload.size(), payload);
}

ASYNC_TEST(WebSocket, ThePeersEndOrResetIsSeenWithoutReadingWhatItSentBefore) {
    for (const bool reset : {false, true}) {
        auto [client, server] = co_await server_with_raw_client();
        EXPECT_TRUE(co_await client->write_all(masked_frame(0x81, "hi")));
        // The message has arrived but nobody has received it, and that must not count as a
        // departure.
        EXPECT_FALSE(co_await with_timeout(50ms, server.departure())) << reset;

        if (reset) {
            client->abandon();
            client.reset();
        } else {
            EXPECT_TRUE(co_await client->shutdown_write());
        }
        EXPECT_TRUE(co_await with_timeout(5s, server.departure())) << reset;
        // A departure is looked for again as often as asked.
        EXPECT_TRUE(co_await with_timeout(5s, server.departure())) << reset;
        // The message is asked for only after an orderly end, where it must still be whole.
        if (!reset) EXPECT_EQ((co_await server.receive()).value().value().payload, "hi");
    }
}

ASYNC_TEST(WebSocket, AFragmentedMessageIsRefusedAtTheHeaderThatTakesItPastTheLimit) {
    auto [client, server] = co_await server_with_raw_client();
    // Two fragments make 2,000 bytes, within the limit; the third header would bring the sum to
    // 3,000. No single fragment is too long, so the sizes have to be added up across frames.
    server.limit_messages(2500);
    const std::string part(1000, '0');
    constexpr std::uint8_t text = 0x01, continuation = 0x00;
    // The third frame's payload never comes.
    Bytes frames = masked_frame(text, part);
    for (const auto byte : masked_frame(continuation, part)) frames.push_back(byte);
    for (const auto byte : masked_frame(continuation, part.size())) frames.push_back(byte);
    EXPECT_TRUE(co_await client->write_all(frames));

    EXPECT_FALSE(co_await server.receive());
    // 03f1 is code 1009, for a message that is too big. The server object still exists here, so
    // the refusal itself must have ended the stream.
    EXPECT_EQ(co_await frames_until_end(*client), "880203f1");
}

ASYNC_TEST(WebSocket, AMessagePastTheFreeSizeWaitsForATurnAndKeepsIt) {
    // One turn for all sockets that share it, 100 bytes that a message may have without one, and
    // 10 s, long enough to play no part here.
    const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{10s});
    constexpr std::uint8_t final_text = 0x81;
    std::vector<std::pair<StreamPtr, WebSocket>> ends;
    for (const std::size_t length : {200, 200, 90}) {
        ends.push_back(co_await server_with_raw_client());
        ends.back().second.share_turns(turns);
        EXPECT_TRUE(co_await ends.back().first->write_all(masked_frame(final_text, std::string(length, 'a'))));
    }
    // The references are taken only after the last `push_back`, as a growing vector moves its
    // elements.
    WebSocket& first = ends[0].second;
    WebSocket& second = ends[1].second;

    auto held = (co_await first.receive()).value().value();
    EXPECT_TRUE(held.turn);
    // Its 200 bytes exceed the free size and the only turn is with the first message, so this
    // receive has to wait. The 90 bytes of the third socket pass by without a turn.
    EXPECT_FALSE(co_await with_timeout(50ms, second.receive()));
    EXPECT_FALSE((co_await ends[2].second.receive()).value().value().turn);

    // The turn belongs to the message, not to the call that received it, so it comes free when the
    // message is thrown away.
    held = {};
    EXPECT_EQ((co_await second.receive()).value().value().payload.size(), 200);
}

ASYNC_TEST(WebSocket, AMessageThatHoldsItsTurnPastTheTimeLimitIsRefusedAndGivesTheTurnBack) {
    const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{100ms});
    constexpr std::uint8_t final_text = 0x81;
    auto [stalled_client, stalled] = co_await server_with_raw_client();
    auto [waiting_client, waiting] = co_await server_with_raw_client();
    stalled.share_turns(turns);
    waiting.share_turns(turns);
    // The stalled message's last 50 bytes never come.
    const Bytes frame = masked_frame(final_text, std::string(200, 'a'));
    // The frame has 8 bytes of header and 200 of payload, so 158 bytes go out and 150 of them are
    // payload, enough to need the turn.
    EXPECT_TRUE(co_await stalled_client->write_all(ByteView{frame}.first(frame.size() - 50)));
    // This first call takes the turn and is then cancelled. The turn stays with the unfinished
    // message, and its time goes on running.
    EXPECT_FALSE(co_await with_timeout(20ms, stalled.receive()));
    EXPECT_TRUE(co_await waiting_client->write_all(masked_frame(final_text, std::string(200, 'b'))));

    const auto refused = co_await stalled.receive();
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().cause, std::errc::timed_out);
    // Succeeds only if the refusal released the turn, since `stalled` is still alive at this
    // point.
    EXPECT_EQ((co_await waiting.receive()).value().value().payload, std::string(200, 'b'));
    {
        const WebSocket dropped = std::move(stalled);
    }
    // The length 0x12 is 18: two bytes of code 1008 and the 16 characters of the reason.
    EXPECT_EQ(co_await frames_until_end(*stalled_client), "881203f0" + to_hex(bytes_of("Message too slow")));
}

ASYNC_TEST(WebSocket, PingsAndPongsBetweenMessagesNeedNoTurn) {
    const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{50ms});
    auto [client, server] = co_await server_with_raw_client();
    server.share_turns(turns);
    // An idle client's keep-alives, far more than the free size in all.
    constexpr std::uint8_t final_text = 0x81, ping = 0x89, pong = 0x8A;
    Bytes frames;
    for (int count = 0; count < 20; ++count) {
        // Six bytes of header and four of payload make 10 a frame, so the 20 frames come to 200
        // bytes against a free size of 100.
        for (const auto byte : masked_frame(count % 2 ? ping : pong, "beat")) frames.push_back(byte);
    }
    EXPECT_TRUE(co_await client->write_all(frames));
    // The wait is three times the pace's 50 ms: time without a message under way must not be held
    // against the client. `receive` must be pending here, not failed, and the next message must
    // find the socket in order.
    EXPECT_FALSE(co_await with_timeout(150ms, server.receive()));

    EXPECT_TRUE(co_await client->write_all(masked_frame(final_text, "hi")));
    const auto message = (co_await server.receive()).value().value();
    EXPECT_EQ(message.payload, "hi");
    EXPECT_FALSE(message.turn);
}

// The write is the loop's condition, so it stops once the connection no longer takes bytes.
// Callers put it in a race, which ends it sooner.
Task<> send_until_it_fails(Stream& stream, Bytes bytes) {
    while (co_await stream.write_all(bytes)) {
    }
}

ASYNC_TEST(WebSocket, AMessageThatNeverEndsIsRefusedAtItsTimeLimitHoweverFastItsFramesCome) {
    constexpr std::uint8_t text = 0x01, continuation = 0x00;
    // Six bytes of header each and no payload, so the message stays unfinished without growing and
    // no size limit can end it.
    Bytes empty_frames;
    for (int count = 0; count < 100; ++count) {
        for (const auto byte : masked_frame(continuation, "")) empty_frames.push_back(byte);
    }
    // One short enough to need no turn, and one that has taken it.
    for (const std::size_t length : {10, 200}) {
        const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{100ms});
        auto [client, server] = co_await server_with_raw_client();
        server.share_turns(turns);
        EXPECT_TRUE(co_await client->write_all(masked_frame(text, std::string(length, 'a'))));

        const Instant start = Clock::now();
        // Frames keep coming, so a limit that started anew with each of them would not run out.
        // The five seconds merely keep a failure from hanging.
        auto outcome = co_await race(server.receive(), send_until_it_fails(*client, empty_frames), sleep_for(5s));
        CO_ASSERT(outcome.index() == 0);
        const auto& refused = std::get<0>(outcome);
        CO_ASSERT(!refused);
        EXPECT_EQ(refused.error().cause, std::errc::timed_out);
        EXPECT_LT(Clock::now() - start, 1s) << length;
    }
}

ASYNC_TEST(WebSocket, TheHeadersOfAMessagesFramesDoNotCountTowardsItsFreeSize) {
    const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{10s});
    // The only turn is taken here and held to the end, so a message that asked for one would not
    // arrive within the second allowed below.
    const auto held = co_await turns->take();
    auto [client, server] = co_await server_with_raw_client();
    server.share_turns(turns);
    // 90 bytes in frames of one byte, which are 630 bytes with their headers.
    constexpr std::uint8_t text = 0x01, continuation = 0x00, final_continuation = 0x80;
    Bytes frames;
    for (int count = 0; count < 90; ++count) {
        // The first frame names the kind, those between continue it, and the last of the 90 also
        // carries the final bit.
        const std::uint8_t opening = count == 0 ? text : count == 89 ? final_continuation : continuation;
        for (const auto byte : masked_frame(opening, "a")) frames.push_back(byte);
    }
    EXPECT_TRUE(co_await client->write_all(frames));

    const auto message = co_await with_timeout(1s, server.receive());
    CO_ASSERT(message);
    EXPECT_EQ((*message).value().value().payload, std::string(90, 'a'));
}

TEST(FrameLimit, FindsTheFrameWhereverTheReadsCut) {
    // Masks and payloads of bytes that would pass for huge headers; 127 is also the mark of a longer length.
    const auto filler = [](std::size_t size) { return Bytes(size, 0xFF); };
    ByteWriter writer;
    // After the HTTP head come an empty frame without a mask and a masked one of 3 bytes, with the
    // mask's 4 in front of them.
    writer.text("GET / HTTP/1.1\r\nHost: h\r\n\r\n").u16(0x8200).u16(0x8283).bytes(filler(4 + 3));
    // Then 127 bytes behind a two-byte length, and a masked frame of 300, exactly the limit,
    // behind an eight-byte length.
    writer.u16(0x827E).u16(127).bytes(filler(127)).u16(0x82FF).u64(300).bytes(filler(4 + 300));
    // The last header announces 301 bytes, one too many, and the data stops right behind it.
    const Bytes bytes = writer.u16(0x827E).u16(301).take();

    // One byte at a time cuts every header apart, three at a time shifts the cuts, and 1,000 hands
    // over all 487 bytes at once.
    for (const std::size_t step : {1, 3, 1000}) {
        FrameLimit limit{300};
        std::size_t admitted = 0;
        for (ByteReader reader{bytes}; !reader.empty();) {
            admitted += limit.admit(*reader.take(std::min(step, reader.remaining())));
        }
        // `admit` tells how many of the given bytes may pass. Until the very last one the length
        // could still be 256, which is allowed; that byte makes it 301 and is held back.
        EXPECT_EQ(admitted, bytes.size() - 1) << step;
    }
}

ASYNC_TEST(WebSocket, ARefusedPeerThatGoesOnSendingIsReadAfterItsCloseOnlyAsFarAsTheAllowanceGoes) {
    auto [client, server] = co_await server_with_raw_client();
    server.limit_messages(100);
    constexpr std::uint8_t final_binary = 0x82;
    // The header alone, which announces 200 bytes against a limit of 100, brings on the refusal.
    EXPECT_TRUE(co_await client->write_all(masked_frame(final_binary, 200)));
    EXPECT_FALSE(co_await server.receive());

    std::size_t allowed = 0;
    bool refused = false;
    // Grants bytes until the sum would pass 1 MiB, and records that it said no. What it refuses
    // isn't added to the sum.
    auto allowance = [&](std::size_t bytes) {
        refused = allowed + bytes > (std::size_t{1} << 20);
        if (!refused) allowed += bytes;
        return !refused;
    };
    // Far more than the allowance, as fast as may be.
    const Instant start = Clock::now();
    auto outcome =
        co_await race(server.linger(allowance), send_until_it_fails(*client, Bytes(64 << 10)), sleep_for(5s));
    // Lingering must be what ends the race, and the two checks below show why it ended: the
    // allowance was used up before the linger time had passed.
    EXPECT_EQ(outcome.index(), 0);
    EXPECT_TRUE(refused);
    EXPECT_LT(Clock::now() - start, WebSocket::linger_time);
}

ASYNC_TEST(WebSocket, OurCloseAndItsAnswerEndTheStreamWhileTheSocketLives) {
    auto [client, server] = co_await server_with_raw_client();
    EXPECT_TRUE(co_await server.close(WebSocket::CloseCode::normal, "bye"));
    EXPECT_TRUE(co_await client->write_all(masked_frame(0x88, "")));
    EXPECT_FALSE((co_await server.receive()).value());
    // Nothing has destroyed the server's socket, so the stream ends because both closes have been
    // exchanged. Five bytes follow the header: code 1000 and "bye".
    EXPECT_EQ(co_await with_timeout(1s, frames_until_end(*client)), "880503e8627965");
}

ASYNC_TEST(WebSocket, MessagesStillArriveAfterOurClose) {
    auto [client, server] = co_await websocket_ends();
    EXPECT_TRUE(co_await client.close(WebSocket::CloseCode::normal, "bye"));
    // After its own close a side may not send any more, but it can still receive.
    EXPECT_FALSE(co_await client.send(WebSocket::Kind::text, "late"));

    const std::string large(1'000'000, '\xff');
    // The server hasn't read the client's close yet, so its send is still in order. It has to run
    // together with the receive, as a million bytes may not fit in the kernel's buffers.
    const auto [sent, received] = co_await both(server.send(WebSocket::Kind::binary, large), client.receive());
    EXPECT_TRUE(sent && received.value()->kind == WebSocket::Kind::binary && received.value()->payload == large);
    // Now the server meets the close and answers it, and the client then finds that answer.
    EXPECT_FALSE((co_await server.receive()).value());
    EXPECT_FALSE((co_await client.receive()).value());
}

ASYNC_TEST(WebSocket, ASendThatThePeerDoesNotTakeInTimeFailsAndNothingIsWrittenAfterIt) {
    auto [client, server] = co_await server_with_raw_client();
    server.limit_writes(Pace{100ms});
    // Far more than the kernel buffers of both ends, which the client never reads.
    const std::string large(std::size_t{1} << 20, 'x');
    const Instant start = Clock::now();
    Result<> sent = ok;
    // The first sends may succeed, as the kernel takes their bytes without the client reading; the
    // loop goes on until one fails. Its bound of 64 MiB keeps it finite if none does.
    for (int count = 0; sent && count < 64; ++count) sent = co_await server.send(WebSocket::Kind::binary, large);
    CO_ASSERT(!sent);
    EXPECT_EQ(sent.error().cause, std::errc::timed_out);
    EXPECT_LT(Clock::now() - start, 5s);

    // Part of a frame may have gone out, so anything written after it would be taken for the rest
    // of its payload. The send must therefore fail at once, without waiting for the limit again.
    const auto late = co_await with_timeout(50ms, server.send(WebSocket::Kind::text, "late"));
    EXPECT_TRUE(late && !*late);
    // What is checked is that the close returns quickly, not that the peer hears of it.
    EXPECT_TRUE(co_await with_timeout(50ms, server.close(WebSocket::CloseCode::policy_violation, "too slow")));

    // What the client has not read is thrown away, not kept for it.
    {
        const WebSocket dropped = std::move(server);
    }
    const auto rest = co_await read_all(*client);
    // An orderly end would let the client take a truncated stream for a complete one; it gets a
    // failure instead.
    CO_ASSERT(!rest);
    EXPECT_THAT(rest.error().text, HasSubstr("reset"));
}

/// Takes `size` bytes now and then, for ever.
Task<> read_slowly(Stream& stream, std::size_t size, Duration pause) {
    // The end of the stream has a value too, a count of zero, so only a failed read stops the
    // loop.
    Bytes room(size);
    while (co_await stream.read_some(room)) co_await sleep_for(pause);
}

/// Sends a message of `size` bytes in pieces of `step`, one every `pause`, and then stays connected.
Task<> send_slowly(Stream& stream, std::size_t size, std::size_t step, Duration pause) {
    constexpr std::uint8_t final_binary = 0x82;
    const Bytes frame = masked_frame(final_binary, size, std::string(size, 'a'));
    // The last piece may be shorter than the step: the 2,008 bytes of a 2,000-byte message in
    // steps of 100 end with a piece of 8.
    for (ByteView rest{frame}; !rest.empty(); rest = rest.subspan(std::min(step, rest.size()))) {
        if (!co_await stream.write_all(rest.first(std::min(step, rest.size())))) co_return;
        co_await sleep_for(pause);
    }
    // Returning would decide the race that it runs in, and that is left to the receiver.
    co_await sleep_forever();
}

ASYNC_TEST(WebSocket, AMessageThatArrivesAtThePaceIsWholeHoweverLongItTakesAndOneThatTricklesIsRefused) {
    struct Case {
        std::size_t step;
        bool keeps_up;
    };
    // 2,000 bytes over 2 s, of which 100 are to come every 200 ms: one case keeps up, the other gives 10.
    for (const auto [step, keeps_up] : {Case{100, true}, Case{10, false}}) {
        // The pace asks for 100 bytes in each 200 ms. A step of 100 every 100 ms brings about
        // twice that, a step of 10 about a fifth. The whole message takes longer than 200 ms
        // either way, so the time can't be a limit for the message as a whole.
        const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{200ms, 100});
        auto [client, server] = co_await server_with_raw_client();
        server.share_turns(turns);
        auto outcome = co_await race(server.receive(), send_slowly(*client, 2000, step, 100ms), sleep_for(5s));
        CO_ASSERT(outcome.index() == 0);
        const auto& received = std::get<0>(outcome);
        EXPECT_EQ(received.has_value(), keeps_up) << step;
        if (keeps_up) {
            EXPECT_EQ(received.value().value().payload.size(), 2000);
        } else {
            EXPECT_EQ(received.error().cause, std::errc::timed_out);
        }
    }
}

/// Stays connected.
Task<> write_and_stay(Stream& stream, ByteView bytes) {
    // Even a failed write leaves this task waiting, so that the server's side is what ends the
    // race.
    std::ignore = co_await stream.write_all(bytes);
    co_await sleep_forever();
}

/// Pings of the largest size, one after another.
Bytes many_pings(int count) {
    // A control frame may carry 125 bytes at most; with its header each ping has 131, so 10,000 of
    // them are about 1.3 MB.
    constexpr std::uint8_t ping = 0x89;
    Bytes frames;
    for (int sent = 0; sent < count; ++sent) {
        for (const auto byte : masked_frame(ping, std::string(125, 'p'))) frames.push_back(byte);
    }
    return frames;
}

ASYNC_TEST(WebSocket, APeerThatReadsNoPongsIsRefusedByTheWriteLimitOrItsMessagesTurnWhicheverEndsFirst) {
    constexpr std::uint8_t text = 0x01;
    const Bytes pings = many_pings(10'000);
    struct Case {
        Duration write_limit;
        /// Whether the pings come inside a message that holds a turn of 100 ms.
        bool in_long_message;
    };
    // In the first case the write limit is the short one and there is no message. In the second
    // the write limit is far off, and the 100 ms of the message around the pings must end a
    // receive that is itself stuck in writing a pong.
    for (const auto [write_limit, in_long_message] : {Case{100ms, false}, Case{10s, true}}) {
        const auto turns = std::make_shared<MessageTurns>(1, 100, Pace{100ms});
        // With small buffers on both ends the unread pongs soon have nowhere to go.
        auto [client, server] = co_await server_with_raw_client(WebSocket::usual_largest_frame, 4096);
        server.limit_writes(Pace{write_limit});
        server.share_turns(turns);
        // 200 bytes exceed the free size of 100, so this unfinished message takes the only turn.
        if (in_long_message) EXPECT_TRUE(co_await client->write_all(masked_frame(text, std::string(200, 'a'))));

        const Instant start = Clock::now();
        auto outcome = co_await race(write_and_stay(*client, pings), server.receive());
        const auto* received = std::get_if<1>(&outcome);
        CO_ASSERT(received && !*received);
        EXPECT_EQ(received->error().cause, std::errc::timed_out);
        EXPECT_LT(Clock::now() - start, 5s);
        // The refused message must have given its turn back although its socket is still alive.
        EXPECT_TRUE(co_await with_timeout(50ms, turns->take()));
    }
}

/// TLS over `tcp`, or `tcp` as it is.
Task<Ends> secured(Ends tcp, bool is_tls) {
    if (!is_tls) co_return tcp;
    // Made once, at the first use with TLS, and shared by later calls, as each identity costs a
    // run of openssl.
    static const std::string identity = new_identity();
    const auto server = TlsServer::from_pem(identity, identity).value();
    const auto client = TlsClient::trusting(certificates_in_pem(identity).value()).value();
    auto [near, far] =
        co_await both(client.connect(std::move(tcp.client), "localhost"), server.accept(std::move(tcp.server)));
    co_return Ends{std::move(near.value()), std::move(far.value())};
}

ASYNC_TEST(WebSocket, APeerThatKeepsUpThePaceTakesAMessageOfAnyLengthAndOneThatTricklesIsCut) {
    struct Case {
        std::size_t read_size;
        bool keeps_up;
        bool is_tls;
    };
    // Far more than the kernel buffers of both ends, which the steady client empties at about 10 MiB a second: so it
    // takes the whole message only in seconds, but 64 KiB far more often than the pace asks, in TLS records as well.
    // The other takes a byte at a time.
    const std::string large(std::size_t{8} << 20, 'x');
    const std::array cases{Case{64 << 10, true, false}, Case{64 << 10, true, true}, Case{1, false, false}};
    for (const auto [read_size, keeps_up, is_tls] : cases) {
        Ends ends = co_await secured(co_await tcp_ends(), is_tls);
        // The handshake is written through the stream as it is, so with TLS it travels inside
        // records like all that follows.
        EXPECT_TRUE(co_await ends.client->write_all(bytes_of(raw_upgrade)));
        auto server = (co_await WebSocket::accept(std::move(ends.server))).value();
        auto& client = ends.client;
        // At least 64 KiB must be taken in each 500 ms. The trickling client pauses 5 ms after
        // each byte, so it takes about 100 in that time at best.
        server.limit_writes(Pace{500ms, 64 << 10});
        const Instant start = Clock::now();
        // The reader takes the answer to the handshake and the frames as plain bytes, as only its
        // speed matters.
        const auto sent =
            co_await race(server.send(WebSocket::Kind::binary, large), read_slowly(*client, read_size, 5ms));
        const auto* outcome = std::get_if<0>(&sent);
        CO_ASSERT(outcome);
        EXPECT_EQ(outcome->has_value(), keeps_up) << read_size << is_tls;
        if (keeps_up) continue;
        EXPECT_EQ(outcome->error().cause, std::errc::timed_out);
        EXPECT_THAT(outcome->error().text, HasSubstr("less than 64 KiB of what it was sent in 500 ms"));
        EXPECT_LT(Clock::now() - start, 3s);
    }
}

/// Takes one message, then nothing more.
Task<> receive_one(WebSocket& socket) {
    // Stays alive after the message, so that the end of the send decides the race.
    std::ignore = co_await socket.receive();
    co_await sleep_forever();
}

ASYNC_TEST(WebSocket, ASendWithAWriteLimitEndsOnlyOnceThePeerHasTakenTheWholeMessage) {
    // Less than the server's kernel takes at once, far more than the client's holds for it.
    const std::string message(std::size_t{2} << 20, 'x');
    for (const bool is_tls : {false, true}) {
        for (const bool reads : {true, false}) {
            // The server's kernel buffer is asked for at 8 MiB, so it can swallow the 2 MiB
            // message whole. A send that ended with the last write would then succeed even though
            // nobody reads.
            Ends ends = co_await secured(co_await tcp_ends(64 << 10, 8 << 20), is_tls);
            auto [client, server] = co_await both(WebSocket::connect(std::move(ends.client), "host"),
                                                  WebSocket::accept(std::move(ends.server)));
            server->limit_writes(Pace{500ms});

            // When the peer doesn't read, the race holds just the send and an endless sleep, and
            // the send must end by its own limit of 500 ms. Through TLS the same has to hold for
            // the encrypted bytes.
            const Instant start = Clock::now();
            auto sent = co_await race(server->send(WebSocket::Kind::binary, message),
                                      reads ? receive_one(*client) : sleep_forever());
            const auto* outcome = std::get_if<0>(&sent);
            CO_ASSERT(outcome);
            EXPECT_EQ(outcome->has_value(), reads) << is_tls;
            if (!reads) EXPECT_EQ(outcome->error().cause, std::errc::timed_out) << is_tls;
            EXPECT_LT(Clock::now() - start, 3s);
        }
    }
}

ASYNC_TEST(WebSocket, APeerSentAwayIsClosedIfTheCloseGoesOutAtOnceAndCutOtherwise) {
    {
        auto [client, server] = co_await server_with_raw_client();
        server.limit_writes(Pace{10s});
        // Nothing is waiting to be written here, so the close goes out whole and the client reads
        // it as usual.
        const auto closed =
            co_await with_timeout(50ms, server.close_or_cut(WebSocket::CloseCode::policy_violation, "no"));
        EXPECT_TRUE(closed);
        {
            const WebSocket dropped = std::move(server);
        }
        EXPECT_EQ(co_await frames_until_end(*client), "880403f06e6f");
    }
    // The answers to its pings fill both ends' buffers, and the last is stuck, with most of its write limit to go.
    auto [client, server] = co_await server_with_raw_client(WebSocket::usual_largest_frame, 4096);
    server.limit_writes(Pace{10s});
    const Bytes pings = many_pings(10'000);
    // Winning with the sleep means that the receive has neither failed nor finished after 500 ms:
    // it is still stuck in a pong when the race cancels it.
    auto stuck = co_await race(write_and_stay(*client, pings), server.receive(), sleep_for(500ms));
    EXPECT_EQ(stuck.index(), 2);

    const Instant start = Clock::now();
    // An ordinary wait would last for what remains of the 10 s. This returns at once, because a
    // close can't be put in the middle of an unfinished frame.
    EXPECT_TRUE(co_await with_timeout(50ms, server.close_or_cut(WebSocket::CloseCode::policy_violation, "no")));
    // After the cut both directions fail immediately, rather than wait for the peer.
    const auto received = co_await with_timeout(50ms, server.receive());
    EXPECT_TRUE(received && !*received);
    const auto sent = co_await with_timeout(50ms, server.send(WebSocket::Kind::text, "late"));
    EXPECT_TRUE(sent && !*sent);
    {
        const WebSocket dropped = std::move(server);
    }
    const auto rest = co_await read_all(*client);
    CO_ASSERT(!rest);
    // The client sees a reset and not an orderly end, and sees it well before the write limit
    // would have run out.
    EXPECT_THAT(rest.error().text, HasSubstr("reset"));
    EXPECT_LT(Clock::now() - start, 1s);
}

ASYNC_TEST(WebSocket, ACutEndsAStuckSendAtOnce) {
    auto [client, server] = co_await server_with_raw_client(WebSocket::usual_largest_frame, 4096);
    server.limit_writes(Pace{10s});
    // Far more than buffers asked for at 4,096 bytes can take, and the client doesn't read, so the
    // send gets stuck.
    const std::string large(std::size_t{4} << 20, 'x');
    std::optional<Result<>> sent;
    std::vector<Task<>> tasks;
    tasks.push_back(store(server.send(WebSocket::Kind::binary, large), sent));
    // The socket is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while the coroutine, which keeps its parameters in its own frame, runs later.
    tasks.push_back([](WebSocket& server) -> Task<> {
        co_await sleep_for(200ms);
        server.cut();
    }(server));
    const Instant start = Clock::now();
    // Returns only when the send has ended as well. That has to follow soon after the cut at 200
    // ms, not at the write limit of 10 s.
    co_await join_all(std::move(tasks));
    EXPECT_LT(Clock::now() - start, 1s);
    // The send must have stored a result, and that result must be a failure.
    EXPECT_TRUE(sent && !*sent);
    const auto received = co_await with_timeout(50ms, server.receive());
    EXPECT_TRUE(received && !*received);
}

}  // namespace
}  // namespace base
