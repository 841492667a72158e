// The plain transport, and the connection on which each of the others makes its handshake.
#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/transport/proxy.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"

namespace zolvcore::tunnel {
namespace {

class TunnelTcpTransport final : public TunnelTransport {
public:
    explicit TunnelTcpTransport(const TunnelTcpConfig& config)
        : proxy_(config.proxy),
          options_{.keepalive = {{config.keepalive_idle, config.keepalive_interval}}, .nodelay = config.nodelay} {}

    Task<Result<TunnelConnection>> connect(const TunnelServerAddress& address) const override {
        auto stream = co_await dial(address);
        if (!stream) co_return fail(stream.error());
        TcpStream* const socket = stream->get();
        set_keepalive(options_, *socket);
        co_return TunnelConnection{std::move(*stream), socket};
    }

private:
    Task<Result<TcpStreamPtr>> dial(const TunnelServerAddress& address) const {
        if (proxy_) return dial_tcp_via_proxy(address.text, *proxy_);
        if (address.resolved) return TcpStream::connect(*address.resolved);
        return connect_host_port(address.text);
    }

    std::optional<std::string> proxy_;
    TunnelSocketOptions options_;
};

}  // namespace

TransportPtr tcp_transport_new(const TunnelTcpConfig& config) {
    return std::make_shared<TunnelTcpTransport>(config);
}

}  // namespace zolvcore::tunnel
