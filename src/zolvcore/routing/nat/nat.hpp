// The relay: turns a TCP connection to a service's address into a SOCKS5 connection to its network's gateway.
//
// It has no TCP stack. It holds back the client's handshake while it opens a second connection and speaks SOCKS5 in
// it, with sequence numbers chosen so that afterwards the two legs differ only in their addresses and ports. From then
// on the two ends acknowledge and retransmit for each other, and forwarding is a look-up by port and a rewrite.
//
//     client 44.10.0.1:P  <->  service address:port | 44.10.0.250:(P - 0x4000)  <->  gateway 44.10.0.1:G
//
// It has no timers either: a handshake that has lost a packet starts again with the client's next SYN. For one thread.
#pragma once

#include <memory>
#include <vector>

#include "zolvcore/routing/packet/packet.hpp"

namespace zolvcore::routing::nat {

using packet::TcpPacket;

struct ResolvedService {
    std::shared_ptr<const service::Destination> destination;
    std::uint16_t gateway_port = 0;
};

/// The relay's surroundings. No call may wait, and an open connection needs only `send`.
class NatContext {
public:
    virtual ~NatContext() = default;

    virtual void send(const TcpPacket& packet) = 0;
    virtual std::optional<ResolvedService> nat_resolve_service(Endpoint service) = 0;
    virtual bool is_gateway_port(std::uint16_t port) = 0;
    virtual void report_connection(const service::Destination& destination, std::uint16_t port) = 0;
    virtual Instant now() = 0;
};

class Nat {
public:
    explicit Nat(NatContext& context) : context_(context) {}

    void nat_process_tcp_packet(const TcpPacket& packet);

private:
    enum class NatState : std::uint8_t {
        free,
        // The handshake.
        syn_sent,
        greeting_sent,
        connect_sent,
        syn_ack_sent,
        // Every packet is forwarded.
        established,
        fin_from_client,
        fin_from_gateway,
        await_client_ack,
        await_gateway_ack,
    };

    struct NatConnection {
        /// Held during the handshake only.
        std::shared_ptr<const service::Destination> destination;
        Instant created;
        Endpoint service;
        /// The acknowledgement of the SYN, or of the second FIN, that the state is waiting for.
        std::uint32_t awaited_ack = 0;
        std::uint16_t gateway_port = 0;
        NatState state = NatState::free;

        bool is_busy() const { return state != NatState::free; }
        bool is_in_handshake() const { return is_busy() && state < NatState::established; }
        bool is_acknowledged_by(const TcpPacket& packet) const;
        bool owns(const TcpPacket& packet, packet::Side from) const;
        void follow_closing(const TcpPacket& packet, packet::Side from);
        void release();
    };

    packet::Side side_of(const TcpPacket& packet);
    bool starts_afresh(const NatConnection& entry, const TcpPacket& packet);

    void accept_syn(NatConnection& entry, const TcpPacket& packet, packet::Side from);
    void nat_handle_pending_client_packet(NatConnection& entry, const TcpPacket& packet);
    void handle_pending_gateway_packet(NatConnection& entry, const TcpPacket& packet);
    void handle_gateway_syn_ack(NatConnection& entry, const TcpPacket& packet);
    void handle_greeting_reply(NatConnection& entry, const TcpPacket& packet);
    void handle_connect_reply(NatConnection& entry, const TcpPacket& packet);

    void forward(NatConnection& entry, const TcpPacket& packet, packet::Side from);
    void reset(const TcpPacket& packet);

    NatContext& context_;
    /// By the client's port.
    std::vector<NatConnection> table_{std::size_t{1} << 16U};
};

}  // namespace zolvcore::routing::nat
