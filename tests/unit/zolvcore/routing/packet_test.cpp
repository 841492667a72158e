#include "zolvcore/routing/packet/packet.hpp"

#include "support/support.hpp"

namespace zolvcore::routing::packet {
namespace {

// From 44.10.0.1:40000 to 44.10.0.3:80, with one word of IP options, one of TCP options and the payload "hi".
Bytes packet_with_options() {
    return *from_hex(
        "4600003200014000400600002c0a00012c0a0003"
        "01010101"
        "9c400050000003e8000007d06018ffff00000000"
        "01010101"
        "6869");
}

/// The textbook sum, which comes to 0xffff over anything that holds its own checksum.
unsigned plain_sum(ByteView bytes, unsigned sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); ++i) sum += i % 2 == 0 ? bytes[i] << 8U : bytes[i];
    while (sum > 0xffff) sum = (sum & 0xffffU) + (sum >> 16U);
    return sum;
}

TEST(Packet, AForwardedPacketLosesItsOptionsAndKeepsItsNumbers) {
    const Bytes bytes = packet_with_options();
    const auto parsed = parse_ip_tcp_packet(bytes);
    ASSERT_TRUE(parsed && parsed->is_tcp());

    PacketBuffer buffer;
    std::string hex = to_hex(serialize_packet(nat_forward_packet(parsed->tcp, Side::client, {}, 9050), buffer));
    hex.replace(20, 4, "....").replace(72, 4, "....");
    EXPECT_EQ(hex,
              "4500002ad43100004006....2c0a00fa2c0a0001"
              "5c40235a000003e8000007d050182000....0000"
              "6869");
}

TEST(Packet, ChecksumsHoldForEveryLengthOfPayload) {
    for (const std::size_t size : {0, 1, 2, 3, 4, 5, 535, 8192, 14959, 14960}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0xff - i % 7);
        PacketBuffer buffer;
        const ByteView bytes = serialize_packet(
            {.source = {relay_address, 65535}, .destination = {tun_address, 1}, .seq = ~0U, .payload = payload},
            buffer);

        const ByteView segment = bytes.subspan(20);
        const unsigned pseudo_header = plain_sum(bytes.subspan(12, 8), 6 + static_cast<unsigned>(segment.size()));
        EXPECT_EQ(plain_sum(bytes.first(20)), 0xffff) << size;
        EXPECT_EQ(plain_sum(segment, pseudo_header), 0xffff) << size;
    }
}

TEST(Packet, LengthsThatDoNotFitYieldNothing) {
    const std::pair<std::size_t, std::uint8_t> damages[] = {
        {0, 0x40}, {0, 0x44}, {0, 0x4f}, {0, 0x60}, {3, 0x33}, {36, 0x00}, {36, 0x40}, {36, 0x70},
    };
    for (const auto& [position, value] : damages) {
        Bytes bytes = packet_with_options();
        bytes[position] = value;
        EXPECT_FALSE(parse_ip_tcp_packet(bytes)) << position << ' ' << int{value};
    }

    Bytes bytes = packet_with_options();
    bytes[3] = 0;
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        const Bytes cut = to_bytes(ByteView{bytes}.first(size));
        EXPECT_EQ(parse_ip_tcp_packet(cut).has_value(), size >= 48) << size;
    }
}

TEST(Packet, PortsAndSequenceNumbersWrapAround) {
    const TcpPacket syn = build_gateway_syn({.source = {tun_address, 1000}, .seq = 5}, 9050);
    EXPECT_EQ(syn.source.port, 50152);
    EXPECT_EQ(syn.seq + 72, 5U);
    EXPECT_EQ(client_port_of({.destination = syn.source}), 1000);
}

}  // namespace
}  // namespace zolvcore::routing::packet
