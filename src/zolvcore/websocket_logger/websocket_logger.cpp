#include "zolvcore/websocket_logger/websocket_logger.hpp"

#include <map>

#include "base/async/runtime.hpp"
#include "base/net/accept_loop.hpp"
#include "base/net/websocket.hpp"
#include "base/text.hpp"
#include "zolvcore/websocket_logger/log_message.hpp"

namespace zolvcore::websocket_logger {
namespace {

constexpr logging::Target log{"zolvcore::websocket_logger::websocket_logger"};

constexpr std::string_view host = "127.0.0.1";
constexpr std::uint16_t port = 9001;
constexpr auto bind_pause = 10s;

std::map<std::string, AccessLogSender>& onion_sender_map() {
    static auto* const senders = new std::map<std::string, AccessLogSender>;
    return *senders;
}

Task<> forward_record(const std::string& text) {
    // Off the strand, because anyone can send a text that takes seconds to read.
    const auto message = co_await blocking([&] { return parse_log_message(text); });
    if (!message) {
        log.debug("WebsocketLogger: Unable to parse json from message: Text({})", in_quotes(text));
        co_return;
    }
    std::string payload = to_payload(*message);
    log.debug("WebsocketLogger: received ACCESS_LOG payload: {}", payload);

    const auto sender = onion_sender_map().find(message->onion_address);
    if (sender == onion_sender_map().end()) {
        log.debug("WebsocketLogger: No sender for onion {}; dropping payload", message->onion_address);
        co_return;
    }
    sender->second(std::move(payload));
}

Task<> websocket_logger_client(TcpStreamPtr stream) {
    auto socket = co_await WebSocket::accept(std::move(stream));
    if (!socket) {
        log.debug("WebsocketLogger: Failed to accept connection: {}", socket.error());
        co_return;
    }
    log.info("WebsocketLogger: client connected to server");
    while (const auto message = (co_await socket->receive()).value_or(std::nullopt)) {
        if (message->kind == WebSocket::Kind::text) co_await forward_record(message->payload);
    }
}

Task<TcpListener> wait_for_port() {
    while (true) {
        auto listener = TcpListener::bind(host, port);
        if (listener && listener->listen()) co_return std::move(*listener);
        co_await sleep_for(bind_pause);
    }
}

Task<> websocket_logger_server() {
    auto listener = co_await wait_for_port();
    log.debug("WebsocketLogger: binding succeeded; server starting on {}:{}", host, port);
    log.info("WebsocketLogger: server started on {}:{}", host, port);
    // A failed accept serves nobody and writes no record; the loop pauses and goes on.
    co_await accept_forever(std::move(listener), websocket_logger_client, [](const Error&) {});
}

}  // namespace

void register_access_log_sender(const std::string& onion_address, AccessLogSender sender) {
    onion_sender_map().insert_or_assign(onion_address, std::move(sender));
}

void start_websocket_logger() {
    spawn(websocket_logger_server());
}

}  // namespace zolvcore::websocket_logger
