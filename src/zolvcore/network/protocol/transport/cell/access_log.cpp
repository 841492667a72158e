// Forwards the records of who reached a published service. One that cannot be sent is logged and lost.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::access_log::access_log"};

Task<> send_access_log(Weak<Connection> weak, Bytes record, Duration wait_limit) {
    const auto connection = weak.lock();
    if (!connection) co_return log.debug("Dropping an ACCESS_LOG record: its connection is gone");
    log.debug("Preparing to send ACCESS_LOG cell on channel 0 with payload size: {}", record.size());
    co_await send_cell_within(connection, CellCommand::access_log, std::move(record), wait_limit);
}

}  // namespace

AccessLogSender access_log_sender(ConnectionHandle connection, Duration wait_limit) {
    // A sender outlives its connection, and must not keep it.
    return [weak = Weak<Connection>{connection}, wait_limit](Bytes record) {
        return send_access_log(weak, std::move(record), wait_limit);
    };
}

Task<Outcome> cell::access_log_cell_handler(const ReceivedCell& cell) {
    const auto status = ByteReader{cell.payload}.u8();
    if (!status) {
        log.error("ACCESS_LOG response on channel {}: Received empty payload from ZM. Protocol violation.",
                  cell.channel);
    } else if (status == accepted) {
        log.info("ACCESS_LOG response on channel {}: ZM acknowledged successfully.", cell.channel);
    } else if (status == refused) {
        log.error("ACCESS_LOG response on channel {}: ZM reported an error. Reason: {}", cell.channel,
                  refusal_reason(cell.payload).value_or("No reason specified"));
    } else {
        log.error("ACCESS_LOG response on channel {}: Received invalid response code from ZM: {}. Payload: {}",
                  cell.channel, *status, byte_list(cell.payload));
    }
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport
