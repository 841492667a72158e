// What is awkward to reach from outside. The transports meet their peers in the system tests.
#include "support/support.hpp"
#include "zolvcore/tunnel/backoff.hpp"
#include "zolvcore/tunnel/client.hpp"
#include "zolvcore/tunnel/protocol.hpp"
#include "zolvcore/tunnel/transport/noise_handshake.hpp"
#include "zolvcore/tunnel/transport/proxy.hpp"
#include "zolvcore/tunnel/udp_forwarding.hpp"

namespace zolvcore::tunnel {
namespace {

using testing::HasSubstr;

template <class T>
std::string complaint(const Result<T>& result) {
    return result ? "none" : result.error().text;
}

Bytes hex(std::string_view text) {
    return from_hex(text).value();
}

TEST(TunnelProtocol, RefusesUnknownVariantsAndShortMessages) {
    EXPECT_THAT(complaint(decode_hello(hex("0200000001" + std::string(64, '0')))), HasSubstr("0 <= i < 2"));
    EXPECT_THAT(complaint(decode_auth_reply(hex("03000000"))), HasSubstr("0 <= i < 3"));
    EXPECT_THAT(complaint(decode_udp_header(hex("020000000a00000135000500"))), HasSubstr("0 <= i < 2"));
    for (const char* header : {"", "000000", "000000000a000001350005", "010000000a00000135000500"}) {
        EXPECT_EQ(complaint(decode_udp_header(hex(header))), "unexpected end of file") << header;
    }
    EXPECT_EQ(complaint(nonce_of({HelloVariant::data_channel, 1})), "Unexpected type of hello");
    EXPECT_THAT(complaint(nonce_of({HelloVariant::data_channel, 3})), HasSubstr("Expected 1, got 3."));
}

TEST(TunnelAddress, SplitsAtTheLastColon) {
    EXPECT_EQ(split_host_port("[::1]:8080").value().host, "[::1]");
    EXPECT_EQ(split_host_port("a:b:+80").value().port, 80);
    for (const char* text : {"host", "host:", "host:65536", "host:-0", "host:8 "}) {
        EXPECT_FALSE(split_host_port(text)) << text;
    }
}

TEST(TunnelBackoff, PausesGrowToTheMaximumAndStartOver) {
    const auto expect_pauses = [](Backoff& backoff, double spread, std::initializer_list<double> intervals) {
        for (const double seconds : intervals) {
            EXPECT_NEAR(std::chrono::duration<double>{backoff.next_pause()}.count(), seconds, seconds * spread);
        }
    };
    Backoff growing{{.spread = 0.2, .multiplier = 3, .maximum = 5s}};
    expect_pauses(growing, 0.2, {0.5, 1.5, 4.5, 5, 5, 5});
    growing.reset();
    expect_pauses(growing, 0.2, {0.5, 1.5});

    Backoff shrinking{{.spread = 0.5, .multiplier = 1.5, .maximum = 100ms}};
    expect_pauses(shrinking, 0.5, {0.5, 0.1, 0.1});
}

TEST(TunnelProxy, TheUrlNeedsAHostAndAPortOfItsOwn) {
    EXPECT_EQ(complaint(parse_proxy_url("socks5://:1080")), "proxy url should have host field");
    for (const char* url : {"socks5://proxy", "http://proxy", "HTTP://proxy:80", "http://proxy:73616"}) {
        EXPECT_EQ(complaint(parse_proxy_url(url)), "proxy url should have port field") << url;
    }
}

TEST(TunnelProxy, NoHostCanAddToTheConnectRequest) {
    EXPECT_EQ(http_connect_request({"server", 443}, parse_proxy_url("http://a%40b@proxy:8080")->credentials).value(),
              "CONNECT server:443 HTTP/1.1\r\nHost: server:443\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic YSU0MGI6\r\n\r\n");
    for (const char* host : {"a b", "a\r\nX:y", "a\x7f"}) EXPECT_FALSE(http_connect_request({host, 443}, {})) << host;
}

TEST(TunnelProxy, OnlyAWellFormed200OpensTheTunnel) {
    std::string sixteen_headers;
    for (int i = 0; i < 16; ++i) sixteen_headers += "\r\nA: b";
    const auto accepts = [](const std::string& head) {
        return check_http_connect_response(head + "\r\n\r\n").has_value();
    };

    EXPECT_TRUE(accepts("HTTP/1.0 200"));
    EXPECT_TRUE(accepts("HTTP/1.1 200 OK" + sixteen_headers));
    EXPECT_FALSE(accepts("HTTP/1.1 200 OK\r\nA: b" + sixteen_headers));
    for (const char* head : {"", "HTTP/1.1 407 200", "HTTP/1.1 2000", "SSH-2.0 200", "HTTP/1.1 200 OK\r\nno colon"}) {
        EXPECT_FALSE(accepts(head)) << head;
    }
}

TEST(TunnelNoise, UnusableNamesAndKeysAreRefused) {
    for (const char* name :
         {"", "Noise_NK_25519_AESGCM", "Noise_ZZ_25519_AESGCM_SHA256", "Noise_NKx_25519_AESGCM_SHA256",
          "Noise_NK_448_AESGCM_SHA256", "Noise_NK_25519_AES_SHA256", "Noise_NK_25519_AESGCM_MD5"}) {
        EXPECT_FALSE(parse_noise_protocol(name)) << name;
    }
    const auto start = [](std::string_view pattern, NoiseKeys keys) {
        return NoiseHandshake::start(parse_noise_protocol(fmt::format("Noise_{}_25519_AESGCM_SHA256", pattern)).value(),
                                     keys);
    };
    EXPECT_FALSE(start("NN", {Bytes(31)}));
    EXPECT_FALSE(start("NN", {Bytes(32), Bytes(33)}));
    EXPECT_FALSE(start("NK", {Bytes(32)}));
    EXPECT_FALSE(start("NNpsk0+psk2", {Bytes(32)}));

    for (const std::size_t size : {0, 31, 32, 79, 96}) {
        auto handshake = start("XX", {Bytes(32)}).value();
        EXPECT_TRUE(handshake.write_message());
        EXPECT_FALSE(handshake.read_message(Bytes(size, 9))) << size;
    }
}

ASYNC_TEST(TunnelClient, ARunWithoutItsTransportEndsAtOnce) {
    using enum TunnelTransportKind;
    const std::pair<TunnelTransportConfig, const char*> cases[] = {
        {{.kind = tls}, "Missing tls config"},
        {{.kind = noise}, "Missing noise config"},
        {{.kind = websocket}, "Missing websocket config"},
        {{.kind = websocket, .websocket = {{.tls = true}}}, "Missing tls config"},
        {{.kind = tls, .tls = {{.trusted_root_file = "/nowhere"}}}, "/nowhere"},
        {{.kind = noise, .noise = {{"Noise_NN_25519_AESGCM_SHA256", "AAA"}}}, "local_private_key"},
    };
    for (const auto& [transport, expected] : cases) {
        EXPECT_THAT(complaint(co_await run_tunnel_client({.transport = transport}, {}, {})), HasSubstr(expected));
    }
}

/// A data channel whose bytes are all there at once, so that they fill a peer's queue before its forwarder runs.
class ScriptedChannel final : public Stream {
public:
    ScriptedChannel(Bytes script, std::shared_ptr<void> witness)
        : script_(std::move(script)), witness_(std::move(witness)) {}

    Task<Result<std::size_t>> read_some(ByteSpan buffer) override { co_return copy_front(unread_, buffer); }
    Task<Result<>> write_all(ByteView) override { co_return ok; }
    Task<Result<>> shutdown_write() override { co_return ok; }

private:
    Bytes script_;
    ByteView unread_{script_};
    std::shared_ptr<void> witness_;
};

ASYNC_TEST(TunnelUdp, APeerThatEndsWithAFullQueueHoldsNothingUp) {
    // Too large for a datagram, so sending it ends the forwarder.
    const UdpPeer peer{Bytes(4), 53};
    ByteWriter script;
    script.bytes(encode_udp_frame({peer, Bytes(1)})).bytes(encode_udp_frame({peer, Bytes(65535)}));
    for (int i = 0; i < 1100; ++i) script.bytes(encode_udp_frame({peer, Bytes(1)}));

    const auto witness = std::make_shared<int>();
    auto channel = std::make_unique<ScriptedChannel>(script.take(), witness);
    EXPECT_TRUE(co_await with_timeout(60s, forward_udp_data_channel(std::move(channel), "127.0.0.1:9", false, 50ms)));
    EXPECT_TRUE(co_await support::eventually([&] { return witness.use_count() == 1; }));
}

ASYNC_TEST(TunnelUdp, TheChannelIsKeptUntilItsLastPeerIsIdle) {
    auto address = SocketAddress::of("127.0.0.1", 0).value();
    const UniqueFd service{::socket(AF_INET, SOCK_DGRAM, 0)};
    CO_ASSERT(::bind(service.get(), address.get(), address.size) == 0);
    CO_ASSERT(::getsockname(service.get(), address.get(), &address.size) == 0);

    const auto witness = std::make_shared<int>();
    auto channel = std::make_unique<ScriptedChannel>(encode_udp_frame({{Bytes(4), 53}, Bytes(1)}), witness);
    const Instant start = Clock::now();
    EXPECT_FALSE(co_await forward_udp_data_channel(std::move(channel), address.to_string(), false, 200ms));
    EXPECT_TRUE(co_await support::eventually([&] { return witness.use_count() == 1; }));
    EXPECT_GE(Clock::now() - start, 200ms);
}

}  // namespace
}  // namespace zolvcore::tunnel
