#include "zolvcore/tunnel/udp_forwarding.hpp"

#include <algorithm>
#include <map>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/protocol.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr std::size_t UDP_QUEUE_CAPACITY = 1024;
/// A longer reply is cut to this.
constexpr std::size_t UDP_RECEIVE_BUFFER_SIZE = 2048;

/// The queue of each peer. All tasks of a data channel share one strand, so there is no lock to hold while waiting.
using UdpPeerMap = std::map<UdpPeer, Sender<Bytes>>;

struct Forwarder {
    UdpPeer peer;
    AsyncFd socket;
    Receiver<Bytes> inbound;
    Sender<TunnelUdpDatagram> outbound;
    Duration idle_timeout;
};

Task<Result<AsyncFd>> udp_connect_local(std::string local_address, bool prefer_ipv6) {
    const auto addresses = co_await resolve_host_port(std::move(local_address));
    if (!addresses) co_return fail(addresses.error());
    const auto ipv6 = std::ranges::find(*addresses, AF_INET6, &SocketAddress::family);
    const SocketAddress& address = prefer_ipv6 && ipv6 != addresses->end() ? *ipv6 : addresses->front();

    UniqueFd socket{::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!socket || ::connect(socket.get(), address.get(), address.size) != 0) co_return fail_errno();
    co_return AsyncFd::adopt(std::move(socket));
}

Task<Result<>> send_datagram(AsyncFd& socket, ByteView payload) {
    while (::send(socket.get(), payload.data(), payload.size(), 0) < 0) {
        if (const int error = last_errno(); error != EAGAIN) co_return fail_errno(error);
        co_await socket.writable();
    }
    co_return ok;
}

Task<> forward_until_idle(Forwarder& forwarder) {
    auto& [peer, socket, inbound, outbound, idle_timeout] = forwarder;
    Bytes buffer(UDP_RECEIVE_BUFFER_SIZE);
    while (true) {
        const auto event = co_await race(inbound.receive(), socket.readable(), sleep_for(idle_timeout));
        if (event.index() == 2) co_return;
        if (const auto* payload = std::get_if<0>(&event)) {
            if (!*payload || !co_await send_datagram(socket, **payload)) co_return;
        }

        // Whatever woke us, so that a busy peer cannot keep its own replies waiting.
        const ssize_t size = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (size < 0 && last_errno() == EAGAIN) continue;
        if (size < 0 || !co_await outbound.send({peer, to_bytes(ByteView{buffer}.first(size))})) co_return;
    }
}

Task<> udp_peer_forwarder_task(Forwarder forwarder, std::shared_ptr<UdpPeerMap> peers) {
    co_await forward_until_idle(forwarder);
    peers->erase(forwarder.peer);
}

Task<> udp_outbound_writer_task(Receiver<TunnelUdpDatagram> outbound, std::shared_ptr<Stream> channel) {
    while (const auto datagram = co_await outbound.receive()) {
        const Bytes frame = encode_udp_frame(*datagram);
        if (!co_await channel->write_all(frame)) co_return;
    }
}

Task<Result<TunnelUdpDatagram>> read_datagram(Stream& channel) {
    const auto header_size = co_await read_bytes(channel, 1);
    if (!header_size) co_return fail(header_size.error());
    auto header = co_await read_message(channel, header_size->front(), decode_udp_header, "datagram's header");
    if (!header) co_return fail(header.error());
    auto payload = co_await read_bytes(channel, header->length);
    if (!payload) co_return fail("Failed to read a datagram: {}", payload.error());
    co_return TunnelUdpDatagram{std::move(header->peer), std::move(*payload)};
}

}  // namespace

Task<Result<>> forward_udp_data_channel(StreamPtr channel, std::string local_address, bool prefer_ipv6,
                                        Duration idle_timeout) {
    const Executor strand = co_await boost::asio::this_coro::executor;
    const std::shared_ptr<Stream> stream = std::move(channel);
    const auto peers = std::make_shared<UdpPeerMap>();
    auto [outbound, replies] = make_channel<TunnelUdpDatagram>(UDP_QUEUE_CAPACITY);
    spawn(strand, udp_outbound_writer_task(std::move(replies), stream));

    while (true) {
        auto datagram = co_await read_datagram(*stream);
        if (!datagram) co_return fail(datagram.error());
        const UdpPeer& peer = datagram->peer;

        if (!peers->contains(peer)) {
            auto socket = co_await udp_connect_local(local_address, prefer_ipv6);
            if (!socket) continue;  // This datagram is lost; the peer's next one tries again.
            auto [queue, inbound] = make_channel<Bytes>(UDP_QUEUE_CAPACITY);
            peers->emplace(peer, std::move(queue));
            Forwarder forwarder{peer, std::move(*socket), std::move(inbound), outbound, idle_timeout};
            spawn(strand, udp_peer_forwarder_task(std::move(forwarder), peers));
        }
        // A forwarder that ends meanwhile closes its queue, which ends this wait.
        co_await peers->at(peer).send(std::move(datagram->payload));
    }
}

}  // namespace zolvcore::tunnel
