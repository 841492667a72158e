// The tunnel's bytes in binary WebSocket messages, whose boundaries mean nothing.
#include "base/net/websocket.hpp"

#include <boost/url/parse.hpp>

#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/transport/transport.hpp"

namespace zolvcore::tunnel {
namespace {

class WebSocketStream final : public Stream {
public:
    explicit WebSocketStream(WebSocket socket) : socket_(std::move(socket)) {}

    Task<Result<std::size_t>> read_some(ByteSpan buffer) override {
        while (unread_.empty()) {
            auto message = co_await socket_.receive();
            if (!message) co_return fail(message.error());
            if (!*message) co_return 0;
            if ((*message)->kind != WebSocket::Kind::binary) co_return fail("unexpected frame");
            payload_ = std::move((*message)->payload);
            unread_ = bytes_of(payload_);
        }
        co_return copy_front(unread_, buffer);
    }

    Task<Result<>> write_all(ByteView bytes) override {
        return socket_.send(WebSocket::Kind::binary, std::string{text_of(bytes)});
    }

    Task<Result<>> shutdown_write() override { return socket_.close(); }

private:
    WebSocket socket_;
    std::string payload_;
    ByteView unread_;
};

class TunnelWebSocketTransport final : public TunnelTransport {
public:
    explicit TunnelWebSocketTransport(TransportPtr beneath) : beneath_(std::move(beneath)) {}

    Task<Result<TunnelConnection>> connect(const TunnelServerAddress& address) const override {
        const std::string url_text = "ws://" + address.text;
        const auto url = boost::urls::parse_uri(url_text);
        if (!url) co_return fail("invalid url: {}", url.error().message());

        auto beneath = co_await beneath_->connect(address);
        if (!beneath) co_return beneath;
        auto socket =
            co_await WebSocket::connect(std::move(beneath->stream), std::string{url->encoded_host_and_port()});
        if (!socket) co_return fail("failed to connect: {}", socket.error());
        co_return TunnelConnection{std::make_unique<WebSocketStream>(std::move(*socket)), beneath->socket};
    }

private:
    TransportPtr beneath_;
};

}  // namespace

Result<TransportPtr> websocket_transport_new(const TunnelTransportConfig& config) {
    if (!config.websocket) return fail("Missing websocket config");
    const auto beneath = config.websocket->tls ? tls_transport_new(config) : tcp_transport_new(config.tcp);
    if (!beneath) return beneath;
    return std::make_shared<TunnelWebSocketTransport>(*beneath);
}

}  // namespace zolvcore::tunnel
