#include "zolvcore/network/protocol/transport/cell/mfa.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/transport/cell/handlers.hpp"
#include "zolvcore/network/protocol/transport/cell/payload.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace cell {
namespace {

using config::MfaState;

constexpr logging::Target verdict_log{"zolvcore::network::protocol::transport::cell::auth_chall::auth_chall"};
constexpr logging::Target auth_log{"zolvcore::network::protocol::transport::cell::auth_mfa::auth_mfa"};
constexpr logging::Target conf_log{"zolvcore::network::protocol::transport::cell::conf_mfa::conf_mfa"};

constexpr std::string_view absent = "NULL";
constexpr std::size_t max_error_message_size = 512;

Task<Outcome> end_with(const TransportContext& transport, MfaEventKind kind) {
    co_await publish_transport_event(transport.connection, event::Mfa{kind});
    co_return Outcome::give_up;
}

void log_not_a_user(const TransportContext& transport) {
    verdict_log.error("Tenant data is not a user tenant. Cannot handle mfa parameters for tenant {}",
                      transport.tenant_name);
}

Outcome give_up_on_non_user(const logging::Target& log) {
    log.error("Received mfa response but tenant data is not user, closing connection");
    return Outcome::give_up;
}

/// Stores what the offer carries and puts it to the user, unless the tenant's MFA has already failed.
Task<Outcome> offer_configuration(const TransportContext& transport, event::Mfa offer) {
    if (!transport.tenant) co_return Outcome::reconnect;
    auto tenant = co_await write_tenant_data(transport.tenant);
    auto* user = tenant->user();
    if (!user) {
        tenant.release();
        log_not_a_user(transport);
        co_return co_await end_with(transport, MfaEventKind::enrollment_error);
    }

    const bool must_enrol = offer.kind == MfaEventKind::display_uri;
    if (must_enrol) {
        user->mfa_uri = offer.provisioning_uri;
    } else {
        user->mfa_grace_period = offer.grace_period;
    }
    if (user->mfa_state == MfaState::authentication_failed) {
        if (must_enrol) verdict_log.error("Currently in MFA auth error state. Giving up.");
        co_return Outcome::carry_on;
    }
    user->mfa_state = must_enrol ? MfaState::waiting_for_enrolment : MfaState::waiting_for_configuration;
    tenant.release();

    co_await publish_transport_event(transport.connection, std::move(offer));
    co_return Outcome::carry_on;
}

Task<Outcome> forbid_configuration(const TransportContext& transport) {
    verdict_log.info("MFA is not configured for tenant {} and is not currently allowed", transport.tenant_name);
    if (!transport.tenant) co_return Outcome::reconnect;
    if (!co_await set_mfa_state(transport.tenant, MfaState::configuration_forbidden)) log_not_a_user(transport);
    co_return co_await end_with(transport, MfaEventKind::forbidden);
}

Task<Outcome> require_enrolment(const TransportContext& transport, std::string uri) {
    verdict_log.info(
        "No grace period specified. We will display the MFA pop up for continuing authentication to tenant {}",
        transport.tenant_name);
    if (uri == absent) {
        verdict_log.error("No provisioning URL given. Cannot handle mfa parameters for tenant {}",
                          transport.tenant_name);
        co_return co_await end_with(transport, MfaEventKind::enrollment_error);
    }
    co_return co_await offer_configuration(transport, {MfaEventKind::display_uri, 0, std::move(uri)});
}

Task<Outcome> grant_grace_period(const TransportContext& transport, std::string_view text) {
    const auto period = parse_integer<std::uint64_t>(text);
    if (!period) {
        verdict_log.error(
            "Bad formatted grace period value received when handling mfa parameters for tenant {}. Expected a number "
            "but is not : {}",
            transport.tenant_name, text);
        co_return co_await end_with(transport, MfaEventKind::enrollment_error);
    }
    verdict_log.info(
        "MFA grace period specified for tenant {}. ({}).We will display the grace period pop up for allowing users to "
        "configure MFA or ignore it for now",
        transport.tenant_name, *period);
    co_return co_await offer_configuration(transport, {MfaEventKind::grace_period, *period});
}

/// False for a tenant that is not a user's. One that has gone is no obstacle.
Task<bool> leave_mfa(const TransportContext& transport) {
    if (!transport.tenant) co_return true;
    co_return co_await set_mfa_state(transport.tenant, MfaState::none);
}

Task<> continue_after_mfa(const TransportContext& transport) {
    return change_transport_state(transport.connection, transport.version < rfc::compliance
                                                            ? TransportState::user_synchronisation
                                                            : TransportState::auth_compliance_check);
}

Task<Outcome> handle_refused_code(const ReceivedCell& cell, ByteReader answer) {
    const auto may_retry = answer.u8();
    if (answer.remaining() > max_error_message_size) {
        auth_log.error("Unable to display mfa error message as message is too long");
        co_return Outcome::give_up;
    }
    if (may_retry) auth_log.error("Mfa error: {}", to_utf8_lossy(text_of(answer.rest())));
    if (may_retry.value_or(0) == 0) co_return co_await end_with(cell, MfaEventKind::authentication_failed);

    co_await publish_transport_event(cell.connection, event::Mfa{MfaEventKind::authentication_failed_retry});
    co_return Outcome::carry_on;
}

/// A transport that was synchronised before the user's question must hear of kick-outs and revocations again, whatever
/// the answer is. False for one that is still logging in.
Task<bool> resume_synchronisation(const TransportContext& context) {
    bool is_resumed = false;
    co_await update_transport(context, [&](TransportData& transport) {
        is_resumed = transport.synchronised && transport.is_authenticated();
        if (is_resumed) transport.install_handlers(TransportState::user_synchronisation);
    });
    co_return is_resumed;
}

Task<Outcome> display_uri(const TransportContext& transport, std::string uri) {
    if (!transport.tenant) co_return Outcome::carry_on;
    {
        const auto tenant = co_await write_tenant_data(transport.tenant);
        auto* user = tenant->user();
        if (!user) co_return give_up_on_non_user(conf_log);
        user->mfa_state = MfaState::waiting_for_enrolment;
        user->mfa_uri = uri;
    }
    co_await publish_transport_event(transport.connection, event::Mfa{MfaEventKind::display_uri, 0, std::move(uri)});
    co_return Outcome::carry_on;
}

Task<bool> can_send(ConnectionHandle connection, CellCommand command) {
    const auto access = co_await read_connection(connection);
    const auto* transport = access->data<TransportData>();
    co_return has_live_task(*access) && transport && transport->allows(command);
}

Task<bool> is_waiting_for_enrolment(ConnectionHandle connection) {
    const auto tenant = co_await read_connection_tenant(connection);
    const auto* user = tenant ? (*tenant)->user() : nullptr;
    co_return user != nullptr && user->mfa_state == MfaState::waiting_for_enrolment;
}

}  // namespace

Task<bool> set_mfa_state(TenantHandle tenant, MfaState state) {
    const auto access = co_await write_tenant_data(tenant);
    auto* user = access->user();
    if (user) user->mfa_state = state;
    co_return user != nullptr;
}

Task<Outcome> handle_mfa_parameters(const TransportContext& transport, bool may_configure, ByteView parameters) {
    if (!may_configure) co_return co_await forbid_configuration(transport);

    const auto text = to_utf8_lossy(text_of(parameters));
    const auto fields = split(text, nul);
    if (fields[0] != absent) co_return co_await grant_grace_period(transport, fields[0]);
    co_return co_await require_enrolment(transport, std::string{fields.size() > 1 ? fields[1] : absent});
}

Task<Outcome> handle_auth_mfa_cell(const ReceivedCell& cell) {
    auth_log.debug("Received auth mfa cell response");
    ByteReader answer{cell.payload};
    const auto status = answer.u8();
    if (!status) {
        auth_log.error("Received a bad formatted auth mfa cell response. Closing");
        co_return Outcome::reconnect;
    }
    if (status != accepted) co_return co_await handle_refused_code(cell, answer);

    auth_log.info("Mfa authentication succeeded");
    if (!co_await leave_mfa(cell)) co_return give_up_on_non_user(auth_log);
    co_await continue_after_mfa(cell);
    co_return Outcome::carry_on;
}

Task<Outcome> handle_conf_mfa_cell(const ReceivedCell& cell) {
    conf_log.debug("Received ConfMfa cell response");
    ByteReader answer{cell.payload};
    const auto goes_ahead = answer.u8();
    const auto has_uri = answer.u8();
    if (!goes_ahead || !has_uri) {
        conf_log.error("Received a bad formatted ConfMfa cell response. Closing");
        co_return Outcome::reconnect;
    }
    const bool is_synchronised = co_await resume_synchronisation(cell);

    if (goes_ahead != accepted) {
        if (!co_await leave_mfa(cell)) co_return give_up_on_non_user(conf_log);
        if (!is_synchronised) co_await continue_after_mfa(cell);
        co_return Outcome::carry_on;
    }
    auto uri = to_utf8_lossy(first_field(text_of(answer.rest())));
    if (has_uri == accepted && uri != absent) co_return co_await display_uri(cell, std::move(uri));

    conf_log.error("MFA configuration is currently forbidden");
    co_await publish_transport_event(cell.connection, event::Mfa{MfaEventKind::enrollment_error});
    co_return Outcome::carry_on;
}

}  // namespace cell

Task<bool> submit_mfa_configuration(ConnectionHandle connection, std::uint8_t choice) {
    constexpr std::uint8_t has_enrolled = 2;

    if (choice == has_enrolled) {
        if (!co_await cell::is_waiting_for_enrolment(connection)) co_return true;
    }
    if (!co_await cell::can_send(connection, CellCommand::conf_mfa)) co_return false;

    if (choice == has_enrolled) {
        co_await change_transport_state(connection, TransportState::authenticate_mfa);
    } else {
        co_await change_transport_state(connection, TransportState::configure_mfa);
        co_await send_cell(connection, CellCommand::conf_mfa, Bytes{choice});
    }
    co_return true;
}

Task<bool> submit_mfa_code(ConnectionHandle connection, std::string code) {
    if (!co_await cell::can_send(connection, CellCommand::auth_mfa)) co_return false;
    co_await send_cell(connection, CellCommand::auth_mfa, cell::terminated({code}));
    co_return true;
}

}  // namespace zolvcore::network::protocol::transport
