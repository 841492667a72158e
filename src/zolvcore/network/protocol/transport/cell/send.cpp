#include "zolvcore/network/protocol/transport/cell/send.hpp"

#include "base/async/race.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::cell"};

/// Whether the message may be sent, and if not why, which is logged. If so, and it is a request, its answer is expected
/// from now on.
Result<> admit(Connection& connection, CellCommand command, Channel channel, RequestContext request) {
    const auto refuse = [](std::string why) {
        log.error("{}", why);
        return fail(std::move(why));
    };
    if (channel > max_channel) {
        return refuse(
            fmt::format("Cell formatting error. Specified channel is too high. Command number: {}, channel: {}",
                        to_string(command), channel));
    }
    auto* transport = connection.data<TransportData>();
    if (!transport) {
        return refuse(fmt::format(
            "Cannot send cell with command number {} because the connection is not in a Transport protocol state",
            to_string(command)));
    }
    if (!transport->allows(command)) {
        return refuse(
            fmt::format("Cannot send Cell with command number {} as it is not an allowed command from the "
                        "current state",
                        to_string(command)));
    }
    if (transport->handlers.at(command).kind == CellKind::request) {
        transport->reader.expect_answer(command, channel, request);
    }
    return ok;
}

}  // namespace

Task<Result<>> try_send_cell(ConnectionHandle connection, CellCommand command, Bytes payload, Channel channel,
                             RequestContext request) {
    const auto admitted = admit(*co_await write_connection(connection), command, channel, request);
    if (admitted) co_await send_to_connection(connection, frame_message(command, channel, payload));
    co_return admitted;
}

Task<> send_cell(ConnectionHandle connection, CellCommand command, Bytes payload, Channel channel,
                 RequestContext request) {
    std::ignore = co_await try_send_cell(std::move(connection), command, std::move(payload), channel, request);
}

Task<> send_cell_within(ConnectionHandle connection, CellCommand command, Bytes payload, Duration wait_limit) {
    const Instant deadline = Clock::now() + wait_limit;
    while (true) {
        std::shared_ptr<connection::Mailbox> mailbox;
        {
            const auto guarded = co_await write_connection(connection);
            mailbox = guarded->mailbox;
            if (!mailbox) co_return log.error("Cannot send message to connection as the sender is not valid anymore");
            // Admitted and queued in one step, so that no answer is awaited for a message that was dropped.
            if (mailbox->has_room()) {
                if (!admit(*guarded, command, 0, {})) co_return;
                if (!mailbox->send_now(frame_message(command, 0, payload))) {
                    log.error("Cannot send message to connection. Sender has been found but it seems not valid");
                }
                co_return;
            }
        }
        if (!co_await with_timeout(deadline - Clock::now(), mailbox->wait_for_room())) {
            co_return log.error("Cannot send cell with command number {}: the connection's queue stayed full for {} ms",
                                to_string(command),
                                std::chrono::duration_cast<std::chrono::milliseconds>(wait_limit).count());
        }
    }
}

Task<> reply(const ReceivedCell& push, Bytes payload) {
    const auto current = co_await transport_context(push.connection);
    if (!current || current->attempt != push.attempt) co_return;
    co_await send_cell(push.connection, push.command, std::move(payload), push.channel);
}

}  // namespace zolvcore::network::protocol::transport
