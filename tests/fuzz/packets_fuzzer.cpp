// Packets from the TUN interface, one after another through the relay.
#include "fuzzing.hpp"
#include "zolvcore/routing/nat/nat.hpp"

using namespace zolvcore;
using namespace zolvcore::routing;

namespace {

constexpr std::uint16_t gateway_port = 9050;

struct Surroundings final : nat::NatContext {
    void send(const packet::TcpPacket& sent) override {
        const auto again = packet::parse_ip_tcp_packet(packet::serialize_packet(sent, buffer));
        if (!again || !std::ranges::equal(again->tcp.payload, sent.payload)) {
            panic("the relay wrote a malformed packet");
        }
    }
    std::optional<nat::ResolvedService> nat_resolve_service(Endpoint service) override {
        if (service.port % 2 != 0) return std::nullopt;
        return nat::ResolvedService{destination, gateway_port};
    }
    bool is_gateway_port(std::uint16_t port) override { return port == gateway_port; }
    void report_connection(const service::Destination&, std::uint16_t) override {}
    Instant now() override { return clock += 1s; }

    std::shared_ptr<const service::Destination> destination =
        std::make_shared<service::Destination>(service::Destination{std::string(packet::onion_address_size, 'a')});
    packet::PacketBuffer buffer;
    Instant clock;
};

/// Random addresses would never meet, so every packet is also tried as part of one connection.
packet::TcpPacket on_one_connection(packet::TcpPacket packet) {
    constexpr std::uint16_t client_port = 40000;
    const bool from_gateway = packet.source.port % 2 != 0;
    packet.source = {tun_address, from_gateway ? gateway_port : client_port};
    packet.destination = from_gateway ? Endpoint{relay_address, client_port - packet::port_offset}
                                      : Endpoint{Ipv4::of(44, 10, 0, 3), 80};
    return packet;
}

}  // namespace

void fuzz(ByteView input) {
    static Surroundings surroundings;
    static nat::Nat relay{surroundings};

    relay.nat_process_tcp_packet(on_one_connection({.flags = packet::flag::rst}));
    for (const ByteView bytes : pieces_of(input)) {
        const auto parsed = packet::parse_ip_tcp_packet(bytes);
        if (!parsed) continue;
        packet::log_packet_hex(parsed->ip_payload, parsed->total_length);
        relay.nat_process_tcp_packet(parsed->tcp);
        relay.nat_process_tcp_packet(on_one_connection(parsed->tcp));
    }
}
