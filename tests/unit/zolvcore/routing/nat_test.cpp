#include "zolvcore/routing/nat/nat.hpp"

#include <sanitizer/allocator_interface.h>

#include <random>

#include "support/support.hpp"

namespace zolvcore::routing::nat {
namespace {

using namespace packet;
using namespace packet::flag;
using namespace std::string_view_literals;

constexpr Endpoint client{tun_address, 50000};
constexpr Endpoint wiki{Ipv4::of(44, 10, 0, 3), 443};
constexpr Endpoint mail{Ipv4::of(10, 1, 2, 3), 25};
constexpr Endpoint short_name{Ipv4::of(44, 10, 0, 4), 80};
constexpr Endpoint at_relay_address{relay_address, 80};
constexpr Endpoint relay{relay_address, 33616};
constexpr Endpoint gateway{tun_address, 9050};

const std::string onion = std::string(56, 'a') + ".onion";
constexpr std::string_view connected = "\5\0\0\1\0\0\0\0\0\0"sv;

constexpr std::string_view gateway_syn = "relay>gateway S 4928 0";

/// Plays both ends. The client starts at sequence number 5000 and the gateway at 100; what the relay sends in answer
/// to a packet comes back as text.
class Relay : public testing::Test, NatContext {
protected:
    std::string feed(const TcpPacket& packet) {
        sent_.clear();
        nat_.nat_process_tcp_packet(packet);
        return fmt::to_string(fmt::join(sent_, "; "));
    }

    std::string from_client(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack_number, Endpoint to = wiki) {
        return feed({.source = client, .destination = to, .seq = seq, .ack = ack_number, .flags = flags});
    }

    std::string from_gateway(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack_number,
                             std::string_view data = {}) {
        return feed({gateway, relay, seq, ack_number, flags, max_window, bytes_of(data)});
    }

    /// Five steps establish the connection.
    void shake_hands(int steps = 5) {
        if (steps > 0) from_client(syn, 5000, 0);
        if (steps > 1) from_gateway(syn | ack, 100, 4929);
        if (steps > 2) from_gateway(ack, 101, 4932, "\5\0"sv);
        if (steps > 3) from_gateway(ack, 103, 5001, connected);
        if (steps > 4) from_client(ack, 5001, 113);
    }

    /// Only a free entry takes a connection to another service, which this then ends.
    bool is_free() {
        const bool accepted = from_client(syn, 5000, 0, mail) == gateway_syn;
        from_client(rst, 5001, 0, mail);
        return accepted;
    }

    Instant clock;
    std::uint16_t gateway_port = gateway.port;
    int lookups = 0;
    bool recording = true;
    std::uint16_t last_window = 0;
    support::LogCapture log;

private:
    static std::string name_of(Endpoint endpoint) {
        static const std::map<Endpoint, std::string> names{
            {client, "client"}, {wiki, "wiki"}, {mail, "mail"}, {relay, "relay"}, {gateway, "gateway"}};
        return names.contains(endpoint) ? names.at(endpoint) : fmt::format("{}:{}", endpoint.address, endpoint.port);
    }

    void send(const TcpPacket& packet) override {
        last_window = packet.window;
        if (!recording) {
            PacketBuffer buffer;
            serialize_packet(packet, buffer);
            return;
        }
        std::string flags;
        for (unsigned bit = 0; bit < 5; ++bit) {
            if ((packet.flags >> bit & 1U) != 0) flags += "FSRPA"[bit];
        }
        sent_.push_back(fmt::format("{}>{} {} {} {}{}{}", name_of(packet.source), name_of(packet.destination), flags,
                                    packet.seq, packet.ack, packet.payload.empty() ? "" : " ", to_hex(packet.payload)));
    }

    std::optional<ResolvedService> nat_resolve_service(Endpoint service) override {
        ++lookups;
        if (service != wiki && service != mail && service != short_name && service != at_relay_address) return {};
        const service::Destination destination{service == short_name ? "a.onion" : onion, "corp.example"};
        return ResolvedService{std::make_shared<service::Destination>(destination), gateway_port};
    }

    bool is_gateway_port(std::uint16_t port) override {
        ++lookups;
        return port == gateway_port;
    }

    void report_connection(const service::Destination&, std::uint16_t) override {}
    Instant now() override { return clock; }

    Nat nat_{*this};
    std::vector<std::string> sent_;
};

TEST_F(Relay, TheTwoLegsMeetAfterTheSocksHandshake) {
    EXPECT_EQ(from_client(syn | 0xc0, 5000, 0), gateway_syn);
    EXPECT_EQ(from_gateway(syn | ack, 100, 4929), "relay>gateway A 4929 101; relay>gateway PA 4929 101 050100");
    EXPECT_EQ(from_gateway(ack, 101, 4932), "");
    EXPECT_EQ(from_gateway(ack, 101, 4932, "\5\0"sv),
              "relay>gateway PA 4932 103 050100033e" + to_hex(bytes_of(onion)) + "01bb");
    EXPECT_EQ(from_gateway(ack, 103, 5001), "");
    EXPECT_EQ(from_gateway(ack, 103, 5001, connected), "wiki>client SA 112 5001");
    EXPECT_EQ(from_client(ack, 5001, 999), "");
    EXPECT_EQ(from_client(ack, 5001, 113), "relay>gateway A 5001 113");
    EXPECT_EQ(from_gateway(psh | ack, 113, 5001, "hi"), "wiki>client PA 113 5001 6869");
}

TEST_F(Relay, WhatCannotBeRelayedIsReset) {
    EXPECT_EQ(from_client(syn, 5000, 0, {wiki.address, 22}), "44.10.0.3:22>client RA 0 5001");
    EXPECT_TRUE(log.contains("No service found for this address / port couple: 44.10.0.3:22"));
    EXPECT_EQ(from_client(syn, 5000, 0, short_name), "44.10.0.4:80>client RA 0 5001");
    EXPECT_EQ(from_client(syn | ack, 5000, 7), "wiki>client R 7 5000");
    EXPECT_EQ(from_gateway(ack, 500, 7, "0123456789"), "relay>gateway R 7 510");
    EXPECT_EQ(from_client(syn, 5000, 0, {tun_address, 80}), "");
    EXPECT_TRUE(is_free());
}

TEST_F(Relay, EachAnswerOfTheGatewayHasItsOutcome) {
    struct Case {
        int steps;
        std::string_view answer, sent, logged;
        bool frees;
    };
    const Case cases[] = {
        {1, "", "relay>gateway R 5001 103", "", false},
        {2, "\5\xff", "relay>gateway R 5001 105", "response of length 2. (gateway port = 9050)", false},
        {3, "\4\0"sv, "relay>gateway R 5001 105", "but we got 4 (gateway port = 9050)", false},
        {3, "\5\4", "relay>gateway R 5001 105", "Host unreachable (0x04)", true},
        {3, "\5", "relay>gateway R 5001 104", "Error not specified in RFC 1928 (9)", true},
        {3, "\5\0\0\1"sv, "wiki>client SA 106 5001", "", false},
        {3, "\5\0\0\1\0\0\0\0\0\0SSH-2.0"sv, "wiki>client SA 112 5001", "", false},
    };
    for (const auto& [steps, answer, sent, logged, frees] : cases) {
        shake_hands(steps);
        EXPECT_EQ(from_gateway(ack, 103, 5001, answer), sent);
        EXPECT_TRUE(logged.empty() || log.contains(logged)) << logged;
        EXPECT_EQ(is_free(), frees) << sent;
        from_client(rst, 5001, 0);
    }
}

TEST_F(Relay, AnUnfinishedHandshakeYieldsToAnySynAfterSixSeconds) {
    for (int steps = 1; steps <= 4; ++steps) {
        shake_hands(steps);
        clock += 5999ms;
        EXPECT_EQ(from_client(syn, 5000, 0), "") << steps;
        EXPECT_FALSE(is_free()) << steps;
        clock += 1ms;
        EXPECT_TRUE(is_free()) << steps;
    }
}

TEST_F(Relay, AnotherConnectionOnTheSamePortLeavesTheFirstAlone) {
    shake_hands();
    clock += 1h;

    EXPECT_EQ(from_client(syn, 1, 0, mail), "mail>client RA 0 2");
    EXPECT_EQ(from_client(rst, 1, 0, mail), "");
    gateway_port = 9052;
    EXPECT_EQ(feed({.source = {tun_address, 9052}, .destination = relay, .flags = rst}), "");
    EXPECT_EQ(from_client(ack, 5001, 113), "relay>gateway A 5001 113");
}

TEST_F(Relay, AConnectionHearsItsGatewayAfterThePortHasChanged) {
    shake_hands();
    gateway_port = 9052;
    EXPECT_EQ(from_gateway(rst, 113, 0), "wiki>client R 113 0");
}

TEST_F(Relay, NeitherTheGatewaysPortNorTheRelaysAddressAloneMakesAGateway) {
    EXPECT_EQ(feed({.source = gateway, .destination = wiki, .seq = 5000, .flags = syn}),
              "44.10.0.250:58202>gateway S 4928 0");
    EXPECT_EQ(from_client(syn, 5000, 0, at_relay_address), gateway_syn);
}

TEST_F(Relay, AnEntryIsFreedByTheAcknowledgementOfTheSecondFin) {
    shake_hands();
    EXPECT_EQ(from_client(fin | ack, 5001, 113), "relay>gateway FA 5001 113");
    EXPECT_EQ(from_gateway(fin | ack, 113, 5002, "hi"), "wiki>client FA 113 5002 6869");
    from_client(ack, 5002, 113);
    EXPECT_FALSE(is_free());
    EXPECT_EQ(from_client(ack, 5002, 116), "relay>gateway A 5002 116");
    EXPECT_TRUE(is_free());

    shake_hands();
    from_gateway(fin | ack, 113, 5001);
    from_client(fin | ack, 5001, 114);
    from_gateway(ack, 114, 5001);
    EXPECT_FALSE(is_free());
    EXPECT_EQ(from_gateway(ack, 114, 5002), "wiki>client A 114 5002");
    EXPECT_TRUE(is_free());
}

TEST_F(Relay, AWindowPromisesNoMoreRoomThanItsSenderHas) {
    shake_hands();
    for (const auto [own, forwarded] : {std::pair{0, 0}, {8191, 8191}, {65535, 8192}}) {
        feed({.source = client, .destination = wiki, .flags = ack, .window = static_cast<std::uint16_t>(own)});
        EXPECT_EQ(last_window, forwarded);
    }
}

#if __has_feature(address_sanitizer)
TEST_F(Relay, ForwardingAllocatesNothingAndLooksNothingUp) {
    static thread_local int allocations = 0;
    shake_hands();
    logging::set_max_level(logging::Level::debug);
    recording = false;
    lookups = 0;
    PacketBuffer buffer;
    const Bytes payload(max_window);
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { ++allocations; },
                                              [](const volatile void*) {});

    for (const auto [source, destination] : {std::pair{client, wiki}, {gateway, relay}}) {
        const auto bytes = serialize_packet({source, destination, 1, 1, ack, 77, payload}, buffer);
        feed(parse_ip_tcp_packet(bytes)->tcp);
    }

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(last_window, 77);
}
#endif

TEST_F(Relay, NoSequenceOfPacketsLeavesItUnusable) {
    logging::set_max_level(logging::Level::off);
    recording = false;
    std::mt19937 random;
    const auto any_of = [&]<class T>(std::initializer_list<T> choices) {
        return choices.begin()[random() % choices.size()];
    };
    for (int i = 0; i < 100'000; ++i) {
        const auto flags = any_of({syn, ack, ack, std::uint8_t{syn | ack}, static_cast<std::uint8_t>(random())});
        const auto ack_number = any_of({4929U, 5001U, 5010U, 5011U});
        const auto data = any_of({""sv, "\5"sv, "\5\0"sv, connected});
        feed(
            {any_of({client, gateway}), any_of({wiki, relay, short_name}), 5000, ack_number, flags, 1, bytes_of(data)});
        clock += 10ms;
    }
    recording = true;
    from_client(rst, 0, 0);
    EXPECT_TRUE(is_free());
}

}  // namespace
}  // namespace zolvcore::routing::nat
