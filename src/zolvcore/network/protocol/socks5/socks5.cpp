#include "zolvcore/network/protocol/socks5/socks5.hpp"

#include "base/text.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::socks5 {
namespace {

using namespace connection;

constexpr logging::Target log{"zolvcore::network::protocol::socks5::socks5"};

constexpr std::uint8_t version = 5;
constexpr std::uint8_t no_authentication = 0;
constexpr std::uint8_t connect_command = 1;
constexpr std::uint8_t succeeded = 0;
enum AddressType : std::uint8_t { domain_name = 3, ipv6 = 4 };

std::optional<Bytes> connect_request(std::string_view host, std::uint16_t port) {
    const auto length = narrow<std::uint8_t>(host.size());
    if (!length) return std::nullopt;
    return ByteWriter{}.u8(version).u8(connect_command).u8(0).u8(domain_name).u8(*length).text(host).u16(port).take();
}

struct ConnectReply {
    std::uint8_t version;
    std::uint8_t code;
    ByteView rest;  ///< Already the next protocol's.
};

/// Nothing until the reply is whole.
std::optional<ConnectReply> parse_connect_reply(ByteView bytes) {
    ByteReader reader{bytes};
    const auto head = reader.take(4);
    if (!head) return std::nullopt;

    std::optional<std::uint8_t> address_size = 4;
    if ((*head)[3] == ipv6) address_size = 16;
    if ((*head)[3] == domain_name) address_size = reader.u8();
    if (!address_size || !reader.take(*address_size) || !reader.u16()) return std::nullopt;
    return ConnectReply{(*head)[0], (*head)[1], reader.rest()};
}

std::string_view describe_refusal(std::uint8_t code) {
    switch (code) {
        case 1: return "general socks server failure.";
        case 2: return "connection not allowed by rule-set.";
        case 3: return "network unreachable.";
        case 4: return "host unreachable.";
        case 5: return "connection refused. Remote service is probably down.";
        default: return "connection error.";
    }
}

Task<> give_up_attempt(ConnectionHandle handle) {
    co_await pub_sub::publish(Socks5ConnectionFailedEvent{handle});
    co_await close_then_apply_reconnection_policy(handle);
}

Task<> hand_over(ConnectionHandle handle, Socks5Data data, Bytes rest) {
    log.debug("Socks5: connection succeeded.");
    co_await change_connection_state(handle, std::move(data.next_state), std::move(data.next_data));
    const auto read = (co_await read_connection(handle))->handlers.read;
    if (read && !rest.empty()) co_await read(handle, std::move(rest));
}

Task<> negotiation_state_setup(ConnectionHandle handle) {
    log.debug("negotiation_state_setup callback");
    auto connection = co_await write_connection(handle);
    auto* data = connection->data<Socks5Data>();
    if (!data) {
        log.error("Unable to handle socks5 negotiation state setup callback as data does not match protocol");
        co_return close_with_no_reconnection(*connection);
    }
    data->buffer.clear();
    auto request = connect_request(data->host, data->port);
    connection.release();

    if (!request) {
        log.error("Socks5: the host name is longer than 255 bytes.");
        co_return co_await give_up_attempt(handle);
    }
    co_await send_to_connection(handle, std::move(*request));
}

Task<> negotiation_state_read(ConnectionHandle handle, Bytes bytes) {
    auto connection = co_await write_connection(handle);
    auto* stored = connection->data<Socks5Data>();
    if (!stored) {
        log.error("Unable to handle socks5 negotiation state read callback as data does not match protocol");
        co_return close_then_apply_reconnection_policy(*connection);
    }
    stored->buffer.insert(stored->buffer.end(), bytes.begin(), bytes.end());
    const Socks5Data data = *stored;
    connection.release();

    const auto reply = parse_connect_reply(data.buffer);
    if (!reply) co_return;
    if (reply->version != version) co_return co_await give_up_attempt(handle);
    if (reply->code != succeeded) {
        log.error("Socks5: {}", describe_refusal(reply->code));
        co_return co_await give_up_attempt(handle);
    }
    co_await hand_over(handle, data, to_bytes(reply->rest));
}

Task<> initial_state_setup(ConnectionHandle handle) {
    if (!(co_await read_connection(handle))->data<Socks5Data>()) {
        log.error("Unable to setup callback as specified data does not match protocol");
        co_return co_await close_with_no_reconnection(handle);
    }
    co_await send_to_connection(handle, Bytes{version, 1, no_authentication});
}

Task<> initial_state_read(ConnectionHandle handle, Bytes bytes) {
    auto connection = co_await write_connection(handle);
    auto* data = connection->data<Socks5Data>();
    if (!data) {
        log.error("Cannot handle socks5 initial read callback as data does not match protocol");
        co_return close_with_no_reconnection(*connection);
    }
    data->buffer.insert(data->buffer.end(), bytes.begin(), bytes.end());
    const Bytes selection = data->buffer;
    connection.release();

    if (selection.size() < 2) co_return;
    if (selection != Bytes{version, no_authentication}) {
        log.warn("Socks5 connection failed");
        co_return co_await give_up_attempt(handle);
    }
    co_await change_connection_state(handle, {.read = negotiation_state_read, .setup = negotiation_state_setup});
}

}  // namespace

StateHandlerSet initial_state() {
    return {.read = initial_state_read, .setup = initial_state_setup};
}

}  // namespace zolvcore::network::protocol::socks5
