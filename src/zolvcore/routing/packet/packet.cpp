#include "zolvcore/routing/packet/packet.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>

namespace zolvcore::routing::packet {
namespace {

constexpr logging::Target log{"zolvcore::routing::packet::packet"};

constexpr std::uint16_t identification = 54321;
constexpr std::uint8_t time_to_live = 64;
/// Both headers give their lengths in words.
constexpr std::size_t word_size = 4;

constexpr std::array<std::uint8_t, 3> socks5_greeting{5, 1, 0};

template <class Header>
std::optional<Header> peek(ByteView bytes) {
    if (bytes.size() < sizeof(Header)) return std::nullopt;
    Header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

/// What follows a header and its options; nothing when the length that it claims is too small or too large.
template <class Header>
std::optional<ByteView> body_of(ByteView bytes, std::size_t header_words) {
    ByteReader reader{bytes};
    if (header_words * word_size < sizeof(Header) || !reader.take(header_words * word_size)) return std::nullopt;
    return reader.rest();
}

/// A ones'-complement sum is the same in either byte order and in words of any width, so this adds the bytes as they
/// lie, four at a time, in a loop that the compiler turns into vector instructions.
std::uint64_t sum_of(ByteView bytes) {
    const std::size_t whole = bytes.size() - bytes.size() % word_size;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < whole; i += word_size) {
        std::uint32_t word;
        std::memcpy(&word, &bytes[i], word_size);
        sum += word;
    }
    std::array<std::uint8_t, word_size> padded{};
    std::ranges::copy(bytes.subspan(whole), padded.begin());
    return sum + std::bit_cast<std::uint32_t>(padded);
}

template <class Header>
ByteView bytes_of_header(const Header& header) {
    return {reinterpret_cast<const std::uint8_t*>(&header), sizeof header};
}

std::uint16_t checksum_of(std::uint64_t sum) {
    while (sum > 0xffff) sum = (sum & 0xffffU) + (sum >> 16U);
    return static_cast<std::uint16_t>(~sum);
}

iphdr ip_header_of(const TcpPacket& packet) {
    iphdr ip{};
    ip.version = IPVERSION;
    ip.ihl = sizeof ip / word_size;
    ip.tot_len = htons(static_cast<std::uint16_t>(sizeof ip + sizeof(tcphdr) + packet.payload.size()));
    ip.id = htons(identification);
    ip.ttl = time_to_live;
    ip.protocol = IPPROTO_TCP;
    ip.saddr = htonl(packet.source.address.value);
    ip.daddr = htonl(packet.destination.address.value);
    ip.check = checksum_of(sum_of(bytes_of_header(ip)));
    return ip;
}

tcphdr tcp_header_of(const TcpPacket& packet, const iphdr& ip) {
    tcphdr tcp{};
    tcp.th_sport = htons(packet.source.port);
    tcp.th_dport = htons(packet.destination.port);
    tcp.th_seq = htonl(packet.seq);
    tcp.th_ack = htonl(packet.ack);
    tcp.th_off = sizeof tcp / word_size;
    tcp.th_flags = packet.flags;
    tcp.th_win = htons(packet.window);

    const auto segment_size = static_cast<std::uint16_t>(sizeof tcp + packet.payload.size());
    const std::uint64_t pseudo_header = std::uint64_t{ip.saddr} + ip.daddr + htons(IPPROTO_TCP) + htons(segment_size);
    tcp.th_sum = checksum_of(pseudo_header + sum_of(bytes_of_header(tcp)) + sum_of(packet.payload));
    return tcp;
}

Endpoint relay_endpoint_of(const TcpPacket& from_client) {
    return {relay_address, static_cast<std::uint16_t>(from_client.source.port - port_offset)};
}

TcpPacket reply_to(const TcpPacket& packet, std::uint32_t ack, std::uint8_t flags, ByteView payload = {}) {
    return {.source = packet.destination,
            .destination = packet.source,
            .seq = packet.ack,
            .ack = ack,
            .flags = flags,
            .payload = payload};
}

}  // namespace

bool ParsedTcpPacket::is_tcp() const {
    return version == IPVERSION && protocol == IPPROTO_TCP;
}

std::optional<ParsedTcpPacket> parse_ip_tcp_packet(ByteView bytes) {
    const auto ip = peek<iphdr>(bytes);
    const auto segment = ip ? body_of<iphdr>(bytes, ip->ihl) : std::nullopt;
    if (!segment || ntohs(ip->tot_len) > bytes.size()) {
        log.trace("Failed to parse IP packet, ethernet header: false");
        return std::nullopt;
    }
    const auto tcp = peek<tcphdr>(*segment);
    const auto payload = tcp ? body_of<tcphdr>(*segment, tcp->th_off) : std::nullopt;
    if (!payload) {
        log.trace("Failed to parse TCP packet, ethernet header: false");
        return std::nullopt;
    }
    log.trace("Handling TCP packet, eth: false");
    return ParsedTcpPacket{.version = static_cast<std::uint8_t>(ip->version),
                           .protocol = ip->protocol,
                           .total_length = ntohs(ip->tot_len),
                           .ip_payload = *segment,
                           .tcp = {.source = {{ntohl(ip->saddr)}, ntohs(tcp->th_sport)},
                                   .destination = {{ntohl(ip->daddr)}, ntohs(tcp->th_dport)},
                                   .seq = ntohl(tcp->th_seq),
                                   .ack = ntohl(tcp->th_ack),
                                   .flags = tcp->th_flags,
                                   .window = ntohs(tcp->th_win),
                                   .payload = *payload}};
}

ByteView serialize_packet(const TcpPacket& packet, PacketBuffer& buffer) {
    if (sizeof(iphdr) + sizeof(tcphdr) + packet.payload.size() > buffer.size()) panic("a packet outgrew its buffer");
    const iphdr ip = ip_header_of(packet);
    const tcphdr tcp = tcp_header_of(packet, ip);

    auto* end = buffer.begin();
    for (const ByteView part : {bytes_of_header(ip), bytes_of_header(tcp), packet.payload}) {
        end = std::ranges::copy(part, end).out;
    }
    return {buffer.begin(), end};
}

void log_packet_hex(ByteView bytes, std::size_t count) {
    if (!logging::is_within_max_level(logging::Level::trace)) return;
    const ByteView shown = bytes.first(std::min(count, bytes.size()));
    log.trace("Packet ({} bytes): {}", shown.size(), fmt::format("{:02X}", fmt::join(shown, " ")));
}

ConnectRequest socks5_connect_request(std::string_view onion_address, std::uint16_t port) {
    if (onion_address.size() != onion_address_size) panic("an onion address of the wrong length was let through");
    constexpr std::array<std::uint8_t, 5> connect_to_name{5, 1, 0, 3, onion_address_size};
    const auto port_bytes = std::bit_cast<std::array<std::uint8_t, 2>>(htons(port));

    ConnectRequest request;
    auto* end = request.begin();
    for (const ByteView part : {ByteView{connect_to_name}, bytes_of(onion_address), ByteView{port_bytes}}) {
        end = std::ranges::copy(part, end).out;
    }
    return request;
}

TcpPacket build_gateway_syn(const TcpPacket& client_syn, std::uint16_t gateway_port) {
    constexpr std::uint32_t requests_size = sizeof socks5_greeting + sizeof(ConnectRequest);
    return {.source = relay_endpoint_of(client_syn),
            .destination = {tun_address, gateway_port},
            .seq = client_syn.seq - requests_size,
            .flags = flag::syn};
}

TcpPacket build_gateway_ack(const TcpPacket& gateway_syn_ack) {
    return reply_to(gateway_syn_ack, gateway_syn_ack.seq + 1, flag::ack);
}

TcpPacket build_socks5_greeting(const TcpPacket& own_ack) {
    TcpPacket greeting = own_ack;
    greeting.flags = flag::psh | flag::ack;
    greeting.payload = socks5_greeting;
    return greeting;
}

TcpPacket build_socks5_connect(const TcpPacket& greeting_reply, const ConnectRequest& request) {
    return reply_to(greeting_reply, greeting_reply.payload_end(), flag::psh | flag::ack, request);
}

TcpPacket build_client_syn_ack(const TcpPacket& connect_reply, std::uint32_t seq, Endpoint service) {
    return {.source = service,
            .destination = {tun_address, client_port_of(connect_reply)},
            .seq = seq,
            .ack = connect_reply.ack,
            .flags = flag::syn | flag::ack};
}

TcpPacket build_rst_reply(const TcpPacket& packet) {
    // A connecting socket ignores any reset that does not acknowledge its SYN, and would try on for two minutes.
    if (packet.is_pure_syn()) return reply_to(packet, packet.payload_end() + 1, flag::rst | flag::ack);
    return reply_to(packet, packet.has(flag::ack) ? packet.payload_end() : 0, flag::rst);
}

TcpPacket nat_forward_packet(const TcpPacket& packet, Side from, Endpoint service, std::uint16_t gateway_port) {
    TcpPacket forwarded = packet;
    forwarded.source = from == Side::gateway ? service : relay_endpoint_of(packet);
    forwarded.destination = {tun_address, from == Side::gateway ? client_port_of(packet) : gateway_port};
    forwarded.window = std::min(packet.window, max_window);
    return forwarded;
}

}  // namespace zolvcore::routing::packet
