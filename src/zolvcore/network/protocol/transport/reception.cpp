#include "zolvcore/network/protocol/transport/reception.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::transport"};

/// Null for a message that is to be dropped.
CellHandler find_handler(const Connection& connection, const QueuedMessage& queued) {
    const auto* transport = connection.data<TransportData>();
    const bool is_current = connection.state == connection::ConnectionState::established && transport &&
                            transport->attempt == queued.attempt;
    if (!is_current) return nullptr;

    const Message& message = queued.message;
    const auto allowed = transport->handlers.find(message.command);
    if (allowed == transport->handlers.end()) {
        log.error("Received a not allowed Cell with command number {}. Ignored.", to_string(message.command));
        return nullptr;
    }
    if (allowed->second.kind != (message.request ? CellKind::request : CellKind::push)) {
        log.error("We received an not allowed cell (Invalid push/request type) command_number: {} channel: {}. Ignored",
                  to_string(message.command), message.channel);
        return nullptr;
    }
    return allowed->second.handler;
}

Task<> dispatch(QueuedMessage queued) {
    auto access = co_await read_connection(queued.connection);
    const CellHandler handler = find_handler(*access, queued);
    if (!handler) co_return;
    const ReceivedCell cell{*co_await transport_context(queued.connection), std::move(queued.message)};
    access.release();

    const Outcome outcome = co_await handler(cell);
    co_await apply_outcome(cell.connection, outcome);
}

Task<> set_reader_waiting(ConnectionHandle connection, bool is_waiting) {
    const auto access = co_await write_connection(connection);
    if (TransportData* transport = transport_data(*access)) transport->reader_waits_for_dispatcher = is_waiting;
}

}  // namespace

Task<> transport_read_callback(ConnectionHandle connection, Bytes bytes) {
    auto access = co_await write_connection(connection);
    auto* transport = access->data<TransportData>();
    if (!transport) {
        log.error("Used Transport receiver for handling ingoing data but the data type is incorrect. Gave up.");
        close_with_no_reconnection(*access);
        co_return;
    }
    log.debug("transport_read_callback! ({})", bytes.size());

    auto messages = transport->reader.feed(bytes);
    if (!messages) {
        log.error("{}. Closing the connection", messages.error());
        close_then_apply_reconnection_policy(*access);
        co_return;
    }
    const auto dispatcher = transport->dispatcher;
    const auto attempt = transport->attempt;
    access.release();

    if (!messages->empty()) {
        co_await set_reader_waiting(connection, true);
        for (Message& message : *messages) co_await dispatcher.send({connection, attempt, std::move(message)});
        co_await set_reader_waiting(connection, false);
    }
    log.debug("Going out from transport_read_callback");
}

Task<> cell_dispatch_task(Receiver<QueuedMessage> messages) {
    while (auto queued = co_await messages.receive()) co_await dispatch(std::move(*queued));
}

}  // namespace zolvcore::network::protocol::transport
