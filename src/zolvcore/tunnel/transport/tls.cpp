// The transport that the agent uses. The server is always verified; the client proves itself later, with its token.
#include "base/net/tls.hpp"

#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"
#include "zolvcore/tunnel/transport/trust_store.hpp"

namespace zolvcore::tunnel {
namespace {

class TunnelTlsTransport final : public TunnelTransport {
public:
    TunnelTlsTransport(TransportPtr tcp, TlsClient client, std::optional<std::string> server_name)
        : tcp_(std::move(tcp)), client_(std::move(client)), server_name_(std::move(server_name)) {}

    Task<Result<TunnelConnection>> connect(const TunnelServerAddress& address) const override {
        auto tcp = co_await tcp_->connect(address);
        if (!tcp) co_return tcp;
        const auto server = split_host_port(address.text);
        if (!server) co_return fail(server.error());

        auto stream = co_await client_.connect(std::move(tcp->stream), server_name_.value_or(server->host));
        if (!stream) co_return fail(stream.error());
        co_return TunnelConnection{std::move(*stream), tcp->socket};
    }

private:
    TransportPtr tcp_;
    TlsClient client_;
    std::optional<std::string> server_name_;
};

}  // namespace

Result<TransportPtr> tls_transport_new(const TunnelTransportConfig& config) {
    if (!config.tls) return fail("Missing tls config");
    const auto& root_file = config.tls->trusted_root_file;
    const auto roots = root_file ? read_trusted_root_file(*root_file) : read_system_trust_store();
    if (!roots) return fail(roots.error());
    const auto client = TlsClient::trusting(*roots);
    if (!client) return fail(client.error());
    return std::make_shared<TunnelTlsTransport>(tcp_transport_new(config.tcp), *client, config.tls->server_name);
}

}  // namespace zolvcore::tunnel
