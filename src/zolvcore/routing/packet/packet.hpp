// IPv4 packets that carry TCP: reading one, writing one, and those that the relay makes. No state, no allocation.
//
// A packet is a view: its payload lies in the buffer that it was read from. Options are skipped on the way in and never
// written, so both legs of a connection do without window scaling, timestamps and selective acknowledgements.
#pragma once

#include <array>
#include <optional>

#include "zolvcore/routing/addresses.hpp"

namespace zolvcore::routing::packet {

inline constexpr std::size_t max_packet_size = 15000;
using PacketBuffer = std::array<std::uint8_t, max_packet_size>;

inline constexpr std::uint16_t max_window = 8192;
/// The relay's port towards a gateway is the client's port less this, with wrap-around.
inline constexpr std::uint16_t port_offset = 0x4000;
/// The only length of name for which the two legs' sequence numbers meet.
inline constexpr std::size_t onion_address_size = 62;

namespace flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
inline constexpr std::uint8_t urg = 0x20;
}  // namespace flag

struct TcpPacket {
    Endpoint source;
    Endpoint destination;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = max_window;
    ByteView payload;

    bool has(std::uint8_t wanted) const { return (flags & wanted) == wanted; }
    /// The two congestion flags do not count.
    bool is_pure_syn() const { return (flags & 0x3fU) == flag::syn; }
    /// The sequence number that follows the payload.
    std::uint32_t payload_end() const { return seq + static_cast<std::uint32_t>(payload.size()); }
};

struct ParsedTcpPacket {
    std::uint8_t version = 0;
    std::uint8_t protocol = 0;
    std::uint16_t total_length = 0;
    ByteView ip_payload;
    /// Meaningful only if `is_tcp`.
    TcpPacket tcp;

    bool is_tcp() const;
};

/// Nothing unless both headers fit. Checksums are not looked at: the kernel leaves them unfinished.
std::optional<ParsedTcpPacket> parse_ip_tcp_packet(ByteView bytes);

/// The packet's bytes, with both checksums, in `buffer`. The payload of any packet read from such a buffer fits.
ByteView serialize_packet(const TcpPacket& packet, PacketBuffer& buffer);

/// At trace level, the first `count` bytes at most.
void log_packet_hex(ByteView bytes, std::size_t count);

inline std::uint16_t client_port_of(const TcpPacket& from_gateway) {
    return static_cast<std::uint16_t>(from_gateway.destination.port + port_offset);
}

using ConnectRequest = std::array<std::uint8_t, 7 + onion_address_size>;
/// The name must be `onion_address_size` bytes long.
ConnectRequest socks5_connect_request(std::string_view onion_address, std::uint16_t port);

/// Starts early by the length of the two SOCKS5 requests, after which the gateway expects the client's first byte.
TcpPacket build_gateway_syn(const TcpPacket& client_syn, std::uint16_t gateway_port);
TcpPacket build_gateway_ack(const TcpPacket& gateway_syn_ack);
TcpPacket build_socks5_greeting(const TcpPacket& own_ack);
TcpPacket build_socks5_connect(const TcpPacket& greeting_reply, const ConnectRequest& request);
TcpPacket build_client_syn_ack(const TcpPacket& connect_reply, std::uint32_t seq, Endpoint service);
TcpPacket build_rst_reply(const TcpPacket& packet);

enum class Side : std::uint8_t { client, gateway };

/// The same packet on the other leg. Its window never promises more room than its sender has.
TcpPacket nat_forward_packet(const TcpPacket& packet, Side from, Endpoint service, std::uint16_t gateway_port);

}  // namespace zolvcore::routing::packet
