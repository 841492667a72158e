#include "zolvcore/websocket_logger/websocket_logger.hpp"

#include <map>

#include "base/async/agent_strand.hpp"
#include "base/async/byte_rate.hpp"
#include "base/async/keyed_turns.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/net/accept_loop.hpp"
#include "base/net/websocket.hpp"
#include "base/text.hpp"
#include "zolvcore/ipc/session.hpp"
#include "zolvcore/websocket_logger/log_message.hpp"

namespace zolvcore::websocket_logger {
namespace {

constexpr logging::Target log{"zolvcore::websocket_logger::websocket_logger"};

constexpr std::string_view host = "127.0.0.1";
constexpr std::uint16_t port = 9001;
constexpr auto bind_pause = 10s;

// What one client may cost the feed, whoever it is. A record is a few hundred bytes.
constexpr std::size_t largest_record = std::size_t{16} << 10;
/// A record longer than this needs one of the turns of its client's user.
constexpr std::size_t free_record_size = std::size_t{4} << 10;
/// Of each user id: a user's clients that stall midway in long records hold up only that user's long records.
constexpr std::size_t long_records_per_user = 8;
/// From taking its turn, for the rest of the record to arrive; on loopback it comes in milliseconds.
constexpr auto long_record_time_limit = 10s;
/// Past the handshake or not. A newcomer past it takes the place of its user's oldest one still in its handshake.
constexpr std::size_t connections_per_user = 64;
/// Of all users together, accepted but not yet known: until the kernel names the creator of a client's socket, nobody
/// can be charged for it.
constexpr std::size_t clients_being_identified = 128;
/// From the moment the kernel names the creator of the client's socket.
constexpr auto handshake_time_limit = 10s;
/// For a client to take the answer to its ping, or to its close, from the start of its write.
constexpr auto write_time_limit = 10s;
/// Of each client's socket: what the kernel holds of the answers that a client does not read. Answers are 127 bytes
/// at most; unset, the kernel would grow it to 4 MiB.
constexpr int send_buffer_size = 16 << 10;

struct Limits {
    std::shared_ptr<KeyedTurns> long_records = std::make_shared<KeyedTurns>(long_records_per_user);
    ConnectionQuota quota{connections_per_user};
    /// What the lingering clients of each user may make the feed read and throw away, all together: as much as one
    /// client may.
    ByteRate lingering_discards{WebSocket::linger_size, WebSocket::linger_time};
};

Limits& limits() {
    static auto* const limits = new Limits;
    return *limits;
}

/// The key of the user's turns and discards: those whose socket the kernel could not name share one, beyond every user
/// id.
std::uint64_t key_of(ConnectionQuota::User user) {
    return user.value_or(std::uint64_t{1} << 32);
}

std::shared_ptr<MessageTurns> long_record_turns(ConnectionQuota::User user) {
    auto take = [turns = limits().long_records, key = key_of(user)] { return turns->take(key); };
    return std::make_shared<MessageTurns>(std::move(take), free_record_size, Pace{long_record_time_limit});
}

std::map<std::string, AccessLogSender>& onion_sender_map() {
    static auto* const senders = new std::map<std::string, AccessLogSender>;
    return *senders;
}

/// For the agent strand.
Task<> send_record(std::string onion_address, std::string payload) {
    const auto sender = onion_sender_map().find(onion_address);
    if (sender == onion_sender_map().end()) {
        log.debug("WebsocketLogger: No sender for onion {}; dropping payload", onion_address);
        co_return;
    }
    // A copy, since a new sender of the address may replace this one meanwhile.
    const AccessLogSender send = sender->second;
    co_await send(std::move(payload));
}

Task<> forward_record(const std::string& text) {
    // On the blocking pool, because anyone can send a text that takes seconds to read.
    const auto message = co_await blocking([&] { return parse_log_message(text); });
    if (!message) {
        log.debug("WebsocketLogger: Unable to parse json from message: Text({})", in_quotes(text));
        co_return;
    }
    std::string payload = to_payload(*message);
    log.debug("WebsocketLogger: received ACCESS_LOG payload: {}", payload);

    // The senders, and the managers that they write to, are agent state. The client waits for its record to be on its
    // way, so its records still reach their senders in the order in which they came.
    co_await on_agent_strand(send_record(message->onion_address, std::move(payload)));
}

/// Nothing when the handshake failed or was too slow, which is logged.
Task<std::optional<WebSocket>> shake_hands(TcpStreamPtr stream, ConnectionQuota::Place& place) {
    auto shaken =
        co_await race(WebSocket::accept(std::move(stream)), place.dismissal(Clock::now() + handshake_time_limit));
    if (shaken.index() == 1) {
        log.debug("WebsocketLogger: Failed to accept connection: {}",
                  place.is_displaced() ? "gave way to a newer connection of its user"
                                       : fmt::format("no handshake within {} s", handshake_time_limit.count()));
        co_return std::nullopt;
    }
    auto& socket = std::get<0>(shaken);
    if (!socket) {
        log.debug("WebsocketLogger: Failed to accept connection: {}", socket.error());
        co_return std::nullopt;
    }
    // The place may have been taken as the handshake ended; the connection then counts no more, and may not stay.
    if (!place.admit()) {
        log.debug("WebsocketLogger: Failed to accept connection: gave way to a newer connection of its user");
        co_return std::nullopt;
    }
    socket->limit_messages(largest_record);
    socket->share_turns(long_record_turns(place.user()));
    socket->limit_writes(Pace{write_time_limit});
    co_return std::move(*socket);
}

Task<> serve_client(TcpStreamPtr stream, ConnectionQuota::Place place) {
    auto socket = co_await shake_hands(std::move(stream), place);
    if (!socket) co_return;
    log.info("WebsocketLogger: client connected to server");
    while (const auto message = (co_await socket->receive()).value_or(std::nullopt)) {
        if (message->kind == WebSocket::Kind::text) co_await forward_record(message->payload);
    }
    // A record past the limit, or too slow, has been refused with a close, which must reach the client.
    co_await socket->linger(
        [key = key_of(place.user())](std::size_t bytes) { return limits().lingering_discards.spend(key, bytes); });
}

Task<> websocket_logger_client(TcpStreamPtr stream, Turns::Turn unidentified) {
    static const SocketAddress feed = *SocketAddress::of(host, port);
    std::ignore = stream->set_option(SOL_SOCKET, SO_SNDBUF, send_buffer_size);
    // The feed needs only the creator, whom the kernel names, and not the name that a search of the creator's
    // processes would give: so it makes none, and the connections that wait are only those in their handshake.
    const auto found = co_await ipc::find_client_socket(*stream, feed);
    auto place = limits().quota.enter(ipc::creator_of(found), std::make_shared<Turns::Turn>(std::move(unidentified)));
    if (!place) {
        log.debug("WebsocketLogger: Refused connection: its user holds {} connections already", connections_per_user);
        co_return;
    }
    co_await serve_client(std::move(stream), std::move(*place));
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
    co_await accept_forever(std::move(listener), std::make_shared<Turns>(clients_being_identified),
                            websocket_logger_client, [](const Error&) {});
}

}  // namespace

void register_access_log_sender(const std::string& onion_address, AccessLogSender sender) {
    onion_sender_map().insert_or_assign(onion_address, std::move(sender));
}

void start_websocket_logger() {
    spawn(websocket_logger_server());
}

}  // namespace zolvcore::websocket_logger
