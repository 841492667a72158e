// Agreeing on a protocol version. The agent takes whatever the manager asks for, as often as it asks.
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::version::version"};

Task<Outcome> follow_purpose(const ReceivedCell& cell) {
    const auto purpose = co_await transport_purpose(cell.connection);
    if (std::holds_alternative<InitTokenEnrolment>(purpose)) {
        co_await change_transport_state(cell.connection, TransportState::init_token);
    } else if (std::holds_alternative<ServiceRegistration>(purpose)) {
        log.debug("Switching to Service registration key state (tenant = {})", cell.tenant_name);
        co_await change_transport_state(cell.connection, TransportState::registration_key);
    } else if (std::holds_alternative<UserAuthentication>(purpose)) {
        log.debug("Switching to User authentication state for tenant {}", cell.tenant_name);
        co_await change_transport_state(cell.connection, TransportState::authenticate);
    } else {
        log.error("We are in an undefined transport purpose. We should not be here. Closing connection for tenant {}",
                  cell.tenant_name);
        co_return Outcome::give_up;
    }
    co_return Outcome::carry_on;
}

}  // namespace

Task<> propose_version(ConnectionHandle connection, RfcVersion version) {
    return send_cell(std::move(connection), CellCommand::version, Bytes{version}, 0, {.proposed_version = version});
}

Task<Outcome> handle_version_cell(const ReceivedCell& cell) {
    log.debug("Received version response");
    const RfcVersion proposal = cell.request->proposed_version;
    ByteReader answer{cell.payload};

    const auto status = answer.u8();
    if (!status) {
        log.error(
            "We received an incorrect Version cell response from remote manager with a payload length of 0. Launching "
            "reconnection for tenant {}",
            cell.tenant_name);
        co_return Outcome::reconnect;
    }
    if (status == accepted) {
        log.info("Remote manager has accepted our Transport version proposition: {} (tenant = {})", proposal,
                 cell.tenant_name);
        co_await update_transport(cell, [&](TransportData& transport) { transport.rfc_version = proposal; });
        co_return co_await follow_purpose(cell);
    }

    log.info("Remote manager refused the Transport protocol version {} for tenant {}", proposal, cell.tenant_name);
    const auto counter_proposal = answer.u8();
    if (!counter_proposal) {
        log.error("Manager did not propose another Transport version for tenant {}. We give up the connection",
                  cell.tenant_name);
        co_return Outcome::give_up;
    }
    log.warn("Manager proposes the Transport version {} for tenant {}. Let's resend an appropriate Version cell",
             *counter_proposal, cell.tenant_name);
    co_await propose_version(cell.connection, *counter_proposal);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::cell
