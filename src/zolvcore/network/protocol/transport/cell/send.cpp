#include "zolvcore/network/protocol/transport/cell/send.hpp"

#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::cell"};

/// Whether the message may be sent. If so, and it is a request, its answer is expected from now on.
bool admit(Connection& connection, CellCommand command, Channel channel, RequestContext request) {
    if (channel > max_channel) {
        log.error("Cell formatting error. Specified channel is too high. Command number: {}, channel: {}",
                  to_string(command), channel);
        return false;
    }
    auto* transport = connection.data<TransportData>();
    if (!transport) {
        log.error("Cannot send cell with command number {} because the connection is not in a Transport protocol state",
                  to_string(command));
        return false;
    }
    if (!transport->allows(command)) {
        log.error("Cannot send Cell with command number {} as it is not an allowed command from the current state",
                  to_string(command));
        return false;
    }
    if (transport->handlers.at(command).kind == CellKind::request) {
        transport->reader.expect_answer(command, channel, request);
    }
    return true;
}

}  // namespace

Task<> send_cell(ConnectionHandle connection, CellCommand command, Bytes payload, Channel channel,
                 RequestContext request) {
    const bool is_admitted = admit(*co_await write_connection(connection), command, channel, request);
    if (is_admitted) co_await send_to_connection(connection, frame_message(command, channel, payload));
}

Task<> reply(const ReceivedCell& push, Bytes payload) {
    const auto current = co_await transport_context(push.connection);
    if (!current || current->attempt != push.attempt) co_return;
    co_await send_cell(push.connection, push.command, std::move(payload), push.channel);
}

}  // namespace zolvcore::network::protocol::transport
