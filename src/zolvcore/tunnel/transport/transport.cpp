#include "zolvcore/tunnel/transport/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <limits>

#include "base/text.hpp"
#include "zolvcore/tunnel/helper.hpp"

namespace zolvcore::tunnel {
namespace {

int option_value(std::chrono::seconds time) {
    return narrow<int>(time.count()).value_or(std::numeric_limits<int>::max());
}

}  // namespace

Task<Result<>> resolve_socket_addr(TunnelServerAddress& address) {
    const auto found = co_await resolve_host_port(address.text);
    if (!found) co_return fail(found.error());
    address.resolved = found->front();
    co_return ok;
}

void set_keepalive(const TunnelSocketOptions& options, TcpStream& socket) {
    if (options.keepalive) {
        std::ignore = socket.set_option(SOL_SOCKET, SO_KEEPALIVE, 1) &&
                      socket.set_option(IPPROTO_TCP, TCP_KEEPIDLE, option_value(options.keepalive->idle)) &&
                      socket.set_option(IPPROTO_TCP, TCP_KEEPINTVL, option_value(options.keepalive->interval));
    }
    if (options.nodelay) std::ignore = socket.set_option(IPPROTO_TCP, TCP_NODELAY, *options.nodelay ? 1 : 0);
}

Result<TransportPtr> create_transport(const TunnelTransportConfig& config) {
    switch (config.kind) {
        case TunnelTransportKind::tcp: return tcp_transport_new(config.tcp);
        case TunnelTransportKind::tls: return tls_transport_new(config);
        case TunnelTransportKind::noise: return noise_transport_new(config);
        case TunnelTransportKind::websocket: return websocket_transport_new(config);
    }
    panic("unknown kind of tunnel transport");
}

}  // namespace zolvcore::tunnel
