// How the tunnel client reaches its server. A transport never changes once it is made, and all the channels of a run
// connect through it at once, each from its own strand. No connect has a time limit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/net/tcp.hpp"
#include "zolvcore/prelude.hpp"
#include "zolvcore/tunnel/config.hpp"

namespace zolvcore::tunnel {

struct TunnelServerAddress {
    std::string text;                       ///< Host, colon and port.
    std::optional<SocketAddress> resolved;  ///< Spares a connect the lookup.
};

/// Keeps the first address that the text resolves to.
Task<Result<>> resolve_socket_addr(TunnelServerAddress& address);

/// What is absent stays as it is.
struct TunnelSocketOptions {
    struct Keepalive {
        std::chrono::seconds idle;
        std::chrono::seconds interval;
    };

    std::optional<Keepalive> keepalive;
    std::optional<bool> nodelay;
};

/// A connection works without its options too, so a failure is ignored.
void set_keepalive(const TunnelSocketOptions& options, TcpStream& socket);

struct TunnelConnection {
    StreamPtr stream;
    TcpStream* socket = nullptr;  ///< At the bottom of `stream`, which owns it.

    void hint(const TunnelSocketOptions& options) const { set_keepalive(options, *socket); }
};

class TunnelTransport {
public:
    virtual ~TunnelTransport() = default;
    virtual Task<Result<TunnelConnection>> connect(const TunnelServerAddress& address) const = 0;
};

using TransportPtr = std::shared_ptr<const TunnelTransport>;

/// The transport of the configured kind. Blocks: TLS reads its trust store here, once.
Result<TransportPtr> create_transport(const TunnelTransportConfig& config);

TransportPtr tcp_transport_new(const TunnelTcpConfig& config);
Result<TransportPtr> tls_transport_new(const TunnelTransportConfig& config);
Result<TransportPtr> noise_transport_new(const TunnelTransportConfig& config);
Result<TransportPtr> websocket_transport_new(const TunnelTransportConfig& config);

}  // namespace zolvcore::tunnel
