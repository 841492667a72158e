// The bytes that pass between the tunnel client and its server. Integers are little-endian, and nothing is framed:
// each side reads exactly the length of the message that it expects.
//
//     control channel: hello > < hello with a nonce, digest > < reply, then < commands
//     data channel:    hello > < command, then TCP bytes or UDP frames both ways
#pragma once

#include <compare>

#include "base/crypto.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

inline constexpr std::uint8_t TUNNEL_PROTOCOL_VERSION = 1;

inline constexpr std::size_t hello_size = 37;
/// The size of a reply and of a command.
inline constexpr std::size_t word_size = 4;

enum class HelloVariant : std::uint32_t { control_channel, data_channel };
enum class TunnelAuthReply : std::uint32_t { ok, service_not_exist, incorrect_token };
enum class TunnelControlCommand : std::uint32_t { open_data_channel, heartbeat };
enum class TunnelDataCommand : std::uint32_t { forward_tcp, forward_udp };

struct Hello {
    HelloVariant variant;
    std::uint8_t version;
    Sha256Digest digest;  ///< The service's digest, the server's nonce or the session key.
};

Bytes encode_hello(HelloVariant variant, const Sha256Digest& digest);
Result<Hello> decode_hello(ByteView bytes);
/// The nonce of a server's hello, if that is of our version and answers a control channel.
Result<Sha256Digest> nonce_of(const Hello& hello);

/// Proves the token to the server, and is from then on the key of the session's data channels.
Sha256Digest auth_digest(std::string_view token, const Sha256Digest& nonce);
Failure auth_failed_error(TunnelAuthReply refusal, std::string_view service_name);

Result<TunnelAuthReply> decode_auth_reply(ByteView bytes);
Result<TunnelControlCommand> decode_control_command(ByteView bytes);
Result<TunnelDataCommand> decode_data_command(ByteView bytes);

/// A remote user's socket address. The client only tells peers apart by it.
struct UdpPeer {
    Bytes address;  ///< 4 or 16 bytes.
    std::uint16_t port = 0;

    auto operator<=>(const UdpPeer&) const = default;
};

struct TunnelUdpHeader {
    UdpPeer peer;
    std::uint16_t length = 0;
};

struct TunnelUdpDatagram {
    UdpPeer peer;
    Bytes payload;  ///< At most 65535 bytes.
};

/// Ignores bytes after the header.
Result<TunnelUdpHeader> decode_udp_header(ByteView bytes);
/// The header's length in one byte, the header and the payload.
Bytes encode_udp_frame(const TunnelUdpDatagram& datagram);

}  // namespace zolvcore::tunnel
