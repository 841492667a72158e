#include "zolvcore/routing/nat/nat.hpp"

#include <algorithm>

namespace zolvcore::routing::nat {
namespace {

using namespace packet;

constexpr logging::Target log{"zolvcore::routing::nat::nat"};

/// How long a handshake is left alone before the client's repeated SYN starts another.
constexpr Duration handshake_patience = 6s;

constexpr std::uint8_t socks_version = 5;
constexpr std::array<std::uint8_t, 2> greeting_accepted{socks_version, 0};
constexpr std::uint8_t connected = 0;
constexpr std::uint8_t missing_reply_code = 9;
/// With an IPv4 address. What follows in the same segment is already the service's.
constexpr std::size_t connect_reply_size = 10;

std::string describe_refusal(std::uint8_t code) {
    switch (code) {
        case 1: return "General failure (0x01)";
        case 2: return "Forbidden rule (0x02)";
        case 3: return "Network unreachable (0x03)";
        case 4: return "Host unreachable (0x04)";
        case 5: return "Connection refused (0x05)";
        case 6: return "TTL expired (0x06)";
        case 7: return "Command not supported (0x07)";
        case 8: return "Address type not supported (0x08)";
        default: return fmt::format("Error not specified in RFC 1928 ({})", code);
    }
}

}  // namespace

void Nat::nat_process_tcp_packet(const TcpPacket& packet) {
    const Side from = side_of(packet);
    NatConnection& entry = table_[from == Side::gateway ? client_port_of(packet) : packet.source.port];
    if (from == Side::client && starts_afresh(entry, packet)) entry.release();

    if (entry.is_busy() && !entry.owns(packet, from)) {
        if (!packet.has(flag::rst)) reset(packet);
    } else if (packet.has(flag::rst)) {
        forward(entry, packet, from);
        entry.release();
    } else if (!entry.is_busy()) {
        accept_syn(entry, packet, from);
    } else if (!entry.is_in_handshake()) {
        forward(entry, packet, from);
    } else if (from == Side::client) {
        nat_handle_pending_client_packet(entry, packet);
    } else {
        handle_pending_gateway_packet(entry, packet);
    }
}

Side Nat::side_of(const TcpPacket& packet) {
    if (packet.source.address != tun_address || packet.destination.address != relay_address) return Side::client;
    // A connection keeps its gateway when the network's port changes: its client must still learn of its end.
    const NatConnection& entry = table_[client_port_of(packet)];
    if (entry.is_busy() && entry.owns(packet, Side::gateway)) return Side::gateway;
    return context_.is_gateway_port(packet.source.port) ? Side::gateway : Side::client;
}

bool Nat::starts_afresh(const NatConnection& entry, const TcpPacket& packet) {
    return entry.is_in_handshake() && packet.is_pure_syn() && context_.now() - entry.created >= handshake_patience;
}

void Nat::accept_syn(NatConnection& entry, const TcpPacket& packet, Side from) {
    if (!packet.is_pure_syn() || from != Side::client) {
        log.info("Packet has not only a SYN flag, it has flags = {}", packet.flags);
        return reset(packet);
    }
    const Endpoint service = packet.destination;
    if (service.address == tun_address) return;

    auto resolved = context_.nat_resolve_service(service);
    if (!resolved) {
        log.warn("No service found for this address / port couple: {}:{}", service.address, service.port);
        return reset(packet);
    }
    if (const auto& name = resolved->destination->onion_address; name.size() != onion_address_size) {
        log.error("Cannot relay to {}: an onion address must be {} bytes long", name, onion_address_size);
        return reset(packet);
    }

    const TcpPacket syn = build_gateway_syn(packet, resolved->gateway_port);
    entry = {.destination = std::move(resolved->destination),
             .created = context_.now(),
             .service = service,
             .awaited_ack = syn.seq + 1,
             .gateway_port = resolved->gateway_port,
             .state = NatState::syn_sent};
    context_.send(syn);
}

void Nat::nat_handle_pending_client_packet(NatConnection& entry, const TcpPacket& packet) {
    if (entry.state != NatState::syn_ack_sent) {
        if (!packet.is_pure_syn()) reset(packet);
    } else if (entry.is_acknowledged_by(packet)) {
        entry.state = NatState::established;
        entry.destination.reset();
        forward(entry, packet, Side::client);
    }
}

void Nat::handle_pending_gateway_packet(NatConnection& entry, const TcpPacket& packet) {
    if (entry.state == NatState::syn_sent) return handle_gateway_syn_ack(entry, packet);
    if (packet.payload.empty()) return;
    if (entry.state == NatState::greeting_sent) return handle_greeting_reply(entry, packet);
    if (entry.state == NatState::connect_sent) return handle_connect_reply(entry, packet);
    // Data that overtakes the client's acknowledgement is dropped, and the gateway sends it again.
}

void Nat::handle_gateway_syn_ack(NatConnection& entry, const TcpPacket& packet) {
    if (!packet.has(flag::syn) || !entry.is_acknowledged_by(packet)) return reset(packet);
    const TcpPacket ack = build_gateway_ack(packet);
    context_.send(ack);
    context_.send(build_socks5_greeting(ack));
    entry.state = NatState::greeting_sent;
}

void Nat::handle_greeting_reply(NatConnection& entry, const TcpPacket& packet) {
    if (!std::ranges::equal(packet.payload, greeting_accepted)) {
        log.error(
            "Routing module got an unexpected response from gateway during the socks5 initialisation handshake. We "
            "expected the usual [0x05, 0x00] answer but we got another response of length {}. (gateway port = {})",
            packet.payload.size(), packet.source.port);
        return reset(packet);
    }
    const auto request = socks5_connect_request(entry.destination->onion_address, entry.service.port);
    context_.send(build_socks5_connect(packet, request));
    entry.state = NatState::connect_sent;
}

void Nat::handle_connect_reply(NatConnection& entry, const TcpPacket& packet) {
    ByteReader reply{packet.payload};
    if (const auto version = reply.u8(); version != socks_version) {
        log.error(
            "Routing module got an unexpected response from gateway during the connect process.We expected the usual "
            "first byte as 0x05 but we got {} (gateway port = {})",
            *version, packet.source.port);
        return reset(packet);
    }
    if (const auto code = reply.u8().value_or(missing_reply_code); code != connected) {
        log.error(
            "Routing module failed to establish connection to remote application for the following reason: {}. "
            "(gateway port = {})",
            describe_refusal(code), packet.source.port);
        // The client hears nothing: its next SYN is a new attempt, by which the overlay may have found a way.
        entry.release();
        return reset(packet);
    }

    // The SYN takes the number of the reply's last byte, so the service's first byte is the client's first too.
    entry.awaited_ack = packet.seq + static_cast<std::uint32_t>(std::min(packet.payload.size(), connect_reply_size));
    entry.state = NatState::syn_ack_sent;
    context_.send(build_client_syn_ack(packet, entry.awaited_ack - 1, entry.service));
    context_.report_connection(*entry.destination, entry.service.port);
}

void Nat::forward(NatConnection& entry, const TcpPacket& packet, Side from) {
    context_.send(nat_forward_packet(packet, from, entry.service, entry.gateway_port));
    entry.follow_closing(packet, from);
}

void Nat::reset(const TcpPacket& packet) {
    context_.send(build_rst_reply(packet));
}

bool Nat::NatConnection::is_acknowledged_by(const TcpPacket& packet) const {
    return packet.has(flag::ack) && packet.ack == awaited_ack;
}

/// The kernel may give one port to two connections that go to different places.
bool Nat::NatConnection::owns(const TcpPacket& packet, Side from) const {
    return from == Side::client ? packet.destination == service : packet.source.port == gateway_port;
}

void Nat::NatConnection::follow_closing(const TcpPacket& packet, Side from) {
    using enum NatState;
    const bool from_client = from == Side::client;
    if (state == established && packet.has(flag::fin)) {
        state = from_client ? fin_from_client : fin_from_gateway;
    } else if (state == (from_client ? fin_from_gateway : fin_from_client) && packet.has(flag::fin)) {
        state = from_client ? await_gateway_ack : await_client_ack;
        awaited_ack = packet.payload_end() + 1;
    } else if (state == (from_client ? await_client_ack : await_gateway_ack) && is_acknowledged_by(packet)) {
        // No earlier acknowledgement will do: the data before the FIN may still have to be sent again.
        release();
    }
}

void Nat::NatConnection::release() {
    state = NatState::free;
    destination.reset();
}

}  // namespace zolvcore::routing::nat
