#include "zolvcore/network/connection/connection.hpp"

#include "zolvcore/network/connection/mailbox.hpp"

namespace zolvcore::network::connection {
namespace {

constexpr logging::Target log{"zolvcore::network::connection::connection"};

void send_order(const Connection& connection, Order order, std::string_view name) {
    if (!connection.mailbox) {
        log.debug("Cannot stop connection as the sender is not valid anymore");
    } else if (connection.mailbox->send(order)) {
        log.debug("{} sent to channel", name);
    } else {
        log.debug("Cannot send {} message to connection. Sender has been found but it seems not valid", name);
    }
}

}  // namespace

bool has_live_task(const Connection& connection) {
    return connection.mailbox && !connection.mailbox->is_ending();
}

Task<> send_to_connection(ConnectionHandle handle, Bytes bytes) {
    const auto mailbox = (co_await read_connection(handle))->mailbox;
    if (!mailbox) {
        log.error("Cannot send message to connection as the sender is not valid anymore");
    } else if (!co_await mailbox->send(std::move(bytes))) {
        log.error("Cannot send message to connection. Sender has been found but it seems not valid");
    }
}

void close_then_apply_reconnection_policy(const Connection& connection) {
    send_order(connection, Order::close_then_apply_reconnection_policy, "CloseThenApplyReconnectionPolicy");
}

void close_with_no_reconnection(const Connection& connection) {
    send_order(connection, Order::close_with_no_reconnection, "CloseWithNoReconnection");
}

void reset_connection(const Connection& connection) {
    send_order(connection, Order::reset, "Reset");
}

Task<> close_then_apply_reconnection_policy(ConnectionHandle handle) {
    close_then_apply_reconnection_policy(*co_await read_connection(handle));
}

Task<> close_with_no_reconnection(ConnectionHandle handle) {
    close_with_no_reconnection(*co_await read_connection(handle));
}

Task<> change_connection_state(ConnectionHandle handle, StateHandlerSet handlers, ProtocolData data) {
    const auto leave = (co_await read_connection(handle))->handlers.leave;
    if (leave) co_await leave(handle);
    {
        const auto connection = co_await write_connection(handle);
        connection->handlers = handlers;
        if (data.has_value()) connection->protocol_data = std::move(data);
    }
    if (handlers.setup) co_await handlers.setup(handle);
}

}  // namespace zolvcore::network::connection
