// The states between a user's certificate and being let in. In most of them the manager or the user speaks first.
#include "zolvcore/network/protocol/transport/cell/mfa.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/states/setups.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport::states {

Task<Outcome> setup_authenticate_state(const TransportContext& transport) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::authenticate::authenticate"};
    constexpr logging::Target cell_log{"zolvcore::network::protocol::transport::cell::auth::auth"};

    log.debug("Authenticate state.");
    const auto purpose = co_await transport_purpose(transport.connection);
    const auto* user = std::get_if<UserAuthentication>(&purpose);
    if (!user) {
        cell_log.error("Unable to authenticate as attached data is invalid");
        co_return Outcome::reconnect;
    }
    co_await send_cell(transport.connection, CellCommand::auth, ByteWriter{}.u8(1).bytes(user->certificate).take());
    co_return Outcome::carry_on;
}

Task<Outcome> setup_authenticate_chall_state(const TransportContext&) {
    constexpr logging::Target log{
        "zolvcore::network::protocol::transport::states::authenticate_chall::authenticate_chall"};

    log.debug("AuthenticateChall state. (2)");
    co_return Outcome::carry_on;
}

Task<Outcome> setup_authenticate_mfa_state(const TransportContext& transport) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::authenticate_mfa::authenticate_mfa"};

    log.debug("AuthenticateMfa state");
    if (!transport.tenant) co_return Outcome::carry_on;

    if (co_await cell::set_mfa_state(transport.tenant, config::MfaState::waiting_for_code)) {
        co_await publish_transport_event(transport.connection, event::Mfa{MfaEventKind::authentication_needed});
    } else {
        log.error("Received mfa response but tenant data is not user");
    }
    co_return Outcome::carry_on;
}

Task<Outcome> setup_configure_mfa_state(const TransportContext&) {
    constexpr logging::Target log{"zolvcore::network::protocol::transport::states::configure_mfa::configure_mfa"};

    log.debug("Configure MFA state");
    co_return Outcome::carry_on;
}

Task<Outcome> setup_auth_compliance_check_state(const TransportContext& transport) {
    constexpr logging::Target log{
        "zolvcore::network::protocol::transport::states::auth_compliance_check::auth_compliance_check"};

    log.info("User of tenant {} is now being audited for compliance", transport.tenant_name);
    co_return Outcome::carry_on;
}

}  // namespace zolvcore::network::protocol::transport::states
