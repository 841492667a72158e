#include "zolvcore/tunnel/protocol.hpp"

#include <algorithm>

namespace zolvcore::tunnel {
namespace {

constexpr auto little = std::endian::little;

enum class AddressKind : std::uint32_t { ipv4, ipv6 };

Failure cut_short() {
    return fail("unexpected end of file");
}

template <class Enum>
Result<Enum> read_variant(ByteReader& reader, Enum last) {
    const auto index = reader.integer<std::uint32_t>(little);
    if (!index) return cut_short();
    if (*index > std::to_underlying(last)) {
        return fail("invalid value {}, expected variant index 0 <= i < {}", *index, std::to_underlying(last) + 1);
    }
    return static_cast<Enum>(*index);
}

template <class Enum>
Result<Enum> decode_word(ByteView bytes, Enum last) {
    ByteReader reader{bytes};
    return read_variant(reader, last);
}

}  // namespace

Bytes encode_hello(HelloVariant variant, const Sha256Digest& digest) {
    return ByteWriter{}.integer(std::to_underlying(variant), little).u8(TUNNEL_PROTOCOL_VERSION).bytes(digest).take();
}

Result<Hello> decode_hello(ByteView bytes) {
    ByteReader reader{bytes};
    const auto variant = read_variant(reader, HelloVariant::data_channel);
    if (!variant) return fail(variant.error());
    const auto version = reader.u8();
    const auto digest = reader.take(sizeof(Sha256Digest));
    if (!version || !digest) return cut_short();

    Hello hello{*variant, *version};
    std::ranges::copy(*digest, hello.digest.begin());
    return hello;
}

Result<Sha256Digest> nonce_of(const Hello& hello) {
    if (hello.version != TUNNEL_PROTOCOL_VERSION) {
        return fail("Protocol version mismatched. Expected {}, got {}. Please update the tunnel client.",
                    TUNNEL_PROTOCOL_VERSION, hello.version);
    }
    if (hello.variant != HelloVariant::control_channel) return fail("Unexpected type of hello");
    return hello.digest;
}

Sha256Digest auth_digest(std::string_view token, const Sha256Digest& nonce) {
    return sha256(ByteWriter{}.text(token).bytes(nonce).take());
}

Failure auth_failed_error(TunnelAuthReply refusal, std::string_view service_name) {
    const auto* cause = refusal == TunnelAuthReply::service_not_exist ? "Service not exist" : "Incorrect token";
    return fail("Authentication failed: {}: {}", service_name, cause);
}

Result<TunnelAuthReply> decode_auth_reply(ByteView bytes) {
    return decode_word(bytes, TunnelAuthReply::incorrect_token);
}

Result<TunnelControlCommand> decode_control_command(ByteView bytes) {
    return decode_word(bytes, TunnelControlCommand::heartbeat);
}

Result<TunnelDataCommand> decode_data_command(ByteView bytes) {
    return decode_word(bytes, TunnelDataCommand::forward_udp);
}

Result<TunnelUdpHeader> decode_udp_header(ByteView bytes) {
    ByteReader reader{bytes};
    const auto kind = read_variant(reader, AddressKind::ipv6);
    if (!kind) return fail(kind.error());
    const auto address = reader.take(*kind == AddressKind::ipv4 ? 4 : 16);
    const auto port = reader.integer<std::uint16_t>(little);
    const auto length = reader.integer<std::uint16_t>(little);
    if (!address || !port || !length) return cut_short();
    return TunnelUdpHeader{{to_bytes(*address), *port}, *length};
}

Bytes encode_udp_frame(const TunnelUdpDatagram& datagram) {
    const auto& [peer, payload] = datagram;
    const auto kind = peer.address.size() == 4 ? AddressKind::ipv4 : AddressKind::ipv6;
    const Bytes header = ByteWriter{}
                             .integer(std::to_underlying(kind), little)
                             .bytes(peer.address)
                             .integer(peer.port, little)
                             .integer(static_cast<std::uint16_t>(payload.size()), little)
                             .take();
    return ByteWriter{}.u8(static_cast<std::uint8_t>(header.size())).bytes(header).bytes(payload).take();
}

}  // namespace zolvcore::tunnel
