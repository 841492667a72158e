// The cells that keep a link up or end it.
#include "base/net/address.hpp"
#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target check_alive_log{"zolvcore::network::protocol::transport::cell::check_alive::check_alive"};
constexpr logging::Target kick_out_log{"zolvcore::network::protocol::transport::cell::kick_out::kick_out"};
constexpr logging::Target error_log{"zolvcore::network::protocol::transport::cell::error_cell::error_cell"};

using DescribedReason = std::pair<KickOutReason, std::string_view>;

DescribedReason read_kick_out_reason(ByteView payload, config::TenantType tenant_type) {
    using enum KickOutReason;

    if (payload.empty()) return {unknown_action, "Unknown"};
    switch (payload.back()) {
        case 0:
            if (tenant_type == config::TenantType::user) return {invalid_certificate, "Invalid certificate"};
            if (tenant_type == config::TenantType::service) return {deactivation_requested, "Deactivation requested"};
            return {unknown_action, "Unknown action"};
        case 1: return {too_many_connections, "Too many simultaneous connections for the specified user"};
        case 2:
            return {incompatible_rfc_version,
                    "RFC version is incompatible with compliance check required by the manager"};
        default: return {unknown_action, "Unknown"};
    }
}

std::string_view read_error_message(ByteView message, Channel channel) {
    if (message.empty()) return "No additional error message provided.";
    const auto checked = check_utf8(text_of(message));
    if (checked) return text_of(message);

    error_log.warn("ERROR cell on channel {} contained invalid UTF-8 message: {}. Raw: {}", channel, checked.error(),
                   byte_list(message));
    return "Invalid UTF-8 in error message.";
}

}  // namespace

/// The timer has seen the answer already: the reader struck its request off.
Task<Outcome> handle_check_alive_cell(const ReceivedCell&) {
    check_alive_log.debug("Received check alive response");
    co_return Outcome::carry_on;
}

/// Closing is left to the event's handler, which also decides what becomes of the tenant.
Task<Outcome> handle_kick_out_cell(const ReceivedCell& cell) {
    kick_out_log.debug("Received Kick_Out cell");
    auto tenant_type = config::TenantType::undefined;
    if (cell.tenant) tenant_type = (co_await read_tenant_data(cell.tenant))->tenant_type;

    const auto [reason, description] = read_kick_out_reason(cell.payload, tenant_type);
    co_await publish_transport_event(cell.connection, event::KickOut{reason});
    kick_out_log.warn("Remote manager of tenant {} explicitly asked for a disconnection. Reason = {}", cell.tenant_name,
                      description);
    co_return Outcome::carry_on;
}

Task<Outcome> handle_error_cell(const ReceivedCell& cell) {
    if (cell.payload.empty()) {
        error_log.warn("ERROR cell received on channel {} with empty payload. Using default error code 0.",
                       cell.channel);
    }
    ByteReader report{cell.payload};
    const std::uint8_t code = report.u8().value_or(0);
    error_log.error("Received ERROR cell on channel {}. Error Code: {}. Message: '{}'. Connection will be closed.",
                    cell.channel, code, read_error_message(report.rest(), cell.channel));

    const auto connection = co_await read_connection(cell.connection);
    error_log.info("Closing connection {} due to received ERROR cell (channel {}, code {}).",
                   join_host_port(connection->host, connection->port), cell.channel, code);
    co_return Outcome::reconnect;
}

}  // namespace zolvcore::network::protocol::transport::cell
