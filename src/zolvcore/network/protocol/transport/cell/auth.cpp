// Certificate authentication. The manager accepts the certificate, pushes a challenge encrypted to its key, and then
// pushes a verdict on the same command:
//
//   status | MFA required | MFA configured | configuration allowed | monitoring, or else the MFA parameters
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/mfa.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::cell {
namespace {

constexpr logging::Target auth_log{"zolvcore::network::protocol::transport::cell::auth::auth"};
constexpr logging::Target log{"zolvcore::network::protocol::transport::cell::auth_chall::auth_chall"};

/// Only its length tells a challenge from a verdict.
constexpr std::size_t challenge_size = 512;

Task<Outcome> solve_challenge(const ReceivedCell& cell) {
    log.info("Resolving challenge for certificate authentication of tenant {}", cell.tenant_name);
    const auto purpose = co_await transport_purpose(cell.connection);
    const auto* user = std::get_if<UserAuthentication>(&purpose);
    if (!user) {
        log.error("Not a user who tries to authenticate (tenant = {})", cell.tenant_name);
        co_return Outcome::reconnect;
    }
    auto solution = user->private_key.decrypt_oaep(cell.payload);
    if (!solution) {
        log.error("Unable to solve RSA challenge for tenant {}: {}", cell.tenant_name, solution.error());
        co_return Outcome::reconnect;
    }
    co_await send_cell(cell.connection, cell.command, std::move(*solution));
    co_return Outcome::carry_on;
}

Task<Outcome> continue_without_mfa(const ReceivedCell& cell, ByteReader verdict) {
    if (cell.version < rfc::compliance) {
        co_await change_transport_state(cell.connection, TransportState::user_synchronisation);
        co_return Outcome::carry_on;
    }
    const auto monitoring = verdict.take(2) ? verdict.u8() : std::nullopt;
    if (!monitoring) {
        log.error("Protocol error on auth chall cell response: missing monitoring byte");
        co_return Outcome::reconnect;
    }
    if (monitoring == 1) {
        log.info("MFA not required for tenant {}. Switching to monitoring state right now", cell.tenant_name);
        co_await change_transport_state(cell.connection, TransportState::monitoring);
    } else {
        log.info("MFA not required for tenant {}. Switching to auth compliance check state right now",
                 cell.tenant_name);
        co_await change_transport_state(cell.connection, TransportState::auth_compliance_check);
    }
    co_return Outcome::carry_on;
}

Task<Outcome> continue_with_mfa(const ReceivedCell& cell, ByteReader verdict) {
    log.info("Zolvane Manager is asking MFA authentication for tenant {}", cell.tenant_name);
    const auto is_configured = verdict.u8();
    const auto is_allowed = verdict.u8();
    if (!is_configured || !is_allowed) {
        log.error("Protocol error on auth chall cell response (MFA info bytes are missing)");
        co_return Outcome::reconnect;
    }
    if (*is_configured == 0) {
        log.info("MFA is not yet configured for tenant {}", cell.tenant_name);
        co_return co_await handle_mfa_parameters(cell, *is_allowed != 0, verdict.rest());
    }
    log.info("MFA is already configured for tenant {}.We now ask the user for resolving the MFA challenge",
             cell.tenant_name);
    co_await change_transport_state(cell.connection, TransportState::authenticate_mfa);
    co_return Outcome::carry_on;
}

Task<Outcome> follow_verdict(const ReceivedCell& cell) {
    ByteReader verdict{cell.payload};
    if (verdict.u8() != accepted) {
        log.error("Certificate authentication failed for tenant {}", cell.tenant_name);
        co_return Outcome::give_up;
    }
    log.info("Certificate authentication succeeded for tenant {}", cell.tenant_name);

    const auto requires_mfa = verdict.u8();
    if (!requires_mfa) {
        log.error("Protocol error on auth chall cell response (MFA byte is missing) (tenant = {})", cell.tenant_name);
        co_return Outcome::reconnect;
    }
    if (*requires_mfa == 0) co_return co_await continue_without_mfa(cell, verdict);
    co_return co_await continue_with_mfa(cell, verdict);
}

}  // namespace

Task<Outcome> handle_auth_cell(const ReceivedCell& cell) {
    auth_log.debug("Received auth response");
    if (cell.payload.empty()) {
        auth_log.error("Received a bad formatted Auth cell response for tenant {}", cell.tenant_name);
        co_return Outcome::give_up;
    }
    if (cell.payload.front() == refused) {
        auth_log.error("Auth cell responded with a Certificate error message for tenant {}", cell.tenant_name);
        co_return Outcome::reconnect;
    }
    auth_log.info("Certificate has been accepted by remote manager for tenant {}", cell.tenant_name);
    co_await change_transport_state(cell.connection, TransportState::authenticate_chall);
    co_return Outcome::carry_on;
}

Task<Outcome> handle_auth_chall_cell(const ReceivedCell& cell) {
    log.debug("Received auth chall cell (1)");
    if (cell.payload.empty()) {
        log.error("Received an invalid payload size of Auth_Chall cell (0) (tenant = {})", cell.tenant_name);
        co_return Outcome::reconnect;
    }
    if (cell.payload.size() == challenge_size) co_return co_await solve_challenge(cell);
    co_return co_await follow_verdict(cell);
}

}  // namespace zolvcore::network::protocol::transport::cell
