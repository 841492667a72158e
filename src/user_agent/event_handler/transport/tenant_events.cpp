#include "user_agent/event_handler/transport/tenant_events.hpp"

#include "user_agent/config/saving.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/ipc/publishers.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/config/repository.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"

namespace user_agent::event_handler::transport {
namespace {

using config::SecurityWarning;
using tenant::TenantStatus;

constexpr logging::Target log{"user_agent::event_handler::transport::transport"};
constexpr logging::Target ipc_log{"user_agent::ipc::ipc"};

constexpr std::string_view no_tenant =
    "Unable to retrieve tenant guard from connection guard during connection event handling";

/// Null also for a tenant that has been removed, and whose name may be another's by now.
Task<TenantHandle> registered_tenant(ConnectionHandle connection) {
    auto tenant = co_await transport_tenant(connection);
    if (!tenant) co_return nullptr;
    if ((co_await read_tenant_data(tenant))->removed) co_return nullptr;
    co_return tenant;
}

Task<> publish_status(const TransportTenantSummary& tenant, TenantStatus status) {
    return ipc::publish_tenants_event(tenant.name, tenant.manager_address, status, tenant.warning);
}

/// Not after the connection has ended: the clients would take it for the latest news.
Task<> publish_connected(ConnectionHandle connection) {
    const auto tenant = co_await connection_transport_tenant(connection);
    if (!tenant) co_return;
    if (co_await speaks_for_tenant(connection)) co_await publish_status(*tenant, TenantStatus::connected);
}

Task<> enable_gateway(ConnectionHandle connection) {
    const auto transport = co_await transport_context_of_connection(connection);
    if (!transport) {
        log.trace("Received a Transport connection failed.");
    } else if (co_await config::get_tenant_control_connection(transport->tenant)) {
        co_await network::protocol::control_commands::queue_enable_gateway(transport->network);
    } else {
        log.error("Unable to enable Zolvane gateway for tenant {}. Control commands connection not found.",
                  transport->tenant_name);
    }
}

Task<> deactivate_service(ConnectionHandle connection) {
    const auto name = co_await transport_tenant_name(connection);
    log.info("Received a Kick Out cell that requested a tenant deactivation for {}", name);
    const auto tenant = co_await write_connection_tenant(connection);
    if (tenant && (*tenant)->service() && !(*tenant)->removed) {
        (*tenant)->document["enabled"] = false;
    } else {
        log.warn("Unable to set the enabled state of tenant {} to false as the tenant were not found in list ", name);
    }
}

/// A service tenant without a connection wants no public keys in the daemon: nothing would tell it of a revocation. Its
/// service stays up. Under the tenant's turn, so that an answer in flight cannot load keys after the withdrawal.
Task<> withdraw_public_keys(const TransportSnapshot& kicked_out) {
    if (!(co_await read_tenant_data(kicked_out.tenant))->service()) co_return;
    auto turn =
        co_await network::protocol::control_commands::take_kept_onion_turn(kicked_out.network, kicked_out.tenant_name);
    // Nothing published by this run: no key was loaded under its service either.
    if (!turn) co_return;
    const auto view = co_await network::protocol::control_commands::onion_tenant_view(kicked_out.tenant);
    co_await control::carry_out_onion_actions(*turn, turn->machine().kicked_out(view), log);
}

/// False for a tenant that is not a user's.
bool adopt_identity(TenantConfig& tenant, CertificateBundle bundle) {
    if (!tenant.user()) return false;
    tenant.document["certificate"] = std::move(bundle.certificate);
    tenant.document["private_key"] = std::move(bundle.private_key);
    tenant.user()->authentication_username = config::compute_authentication_username(tenant);
    return true;
}

/// A connection that has replaced this one meanwhile was built from the old certificate.
Task<> pass_identity_to_successor(ConnectionHandle connection, TenantHandle tenant) {
    const auto present = (co_await read_tenant_data(tenant))->connection;
    if (!present || present == connection) co_return;
    const auto purpose = co_await transport_purpose(connection);
    set_transport_purpose(*co_await write_connection(present), purpose);
}

Task<> notify(ConnectionHandle connection, SecurityWarning warning) {
    std::vector<std::string> names;
    if (auto name = co_await tenant_name_of_connection(connection)) names.push_back(std::move(*name));
    ipc::publish_notification_event(names, warning);
}

}  // namespace

Task<> handle_transport_connection(ConnectionHandle connection, event::TransportConnection /*event*/) {
    log.trace("Received a Transport connection succeeded event");
    co_await enable_gateway(connection);
    co_await publish_connected(connection);
}

Task<> handle_registration_key(ConnectionHandle connection, event::RegistrationKey event) {
    log.debug("Received a registration key event");
    const auto tenant = co_await connection_transport_tenant(connection);
    if (!tenant) {
        log.error("Registration key event failed because tenant summary could not be retrieved");
    } else if (event.accepted) {
        log.debug("Registration key event succeeded");
        co_await publish_connected(connection);
    } else {
        co_await publish_status(*tenant, TenantStatus::disconnected);
        log.debug("Registration key event failed");
    }
}

Task<> handle_kick_out(ConnectionHandle connection, event::KickOut event) {
    log.debug("Received a Kick Out event, will stop the connection.");
    // First, so that whoever sees the connection end finds the tenant disabled.
    if (event.reason == KickOutReason::deactivation_requested) co_await deactivate_service(connection);
    const auto kicked_out = co_await transport_context_of_connection(connection);
    co_await network::connection::close_with_no_reconnection(connection);
    if (kicked_out) co_await withdraw_public_keys(*kicked_out);
}

Task<> handle_new_conf_event(ConnectionHandle connection, event::NewConf event) {
    log.debug("Received a new conf event. Will handle certificate");
    const auto tenant = co_await registered_tenant(connection);
    if (!tenant) {
        log.error("{}", no_tenant);
        co_return;
    }
    auto record = co_await write_tenant_data(tenant);
    if (!adopt_identity(*record, std::move(event.bundle))) {
        log.error(
            "handle_new_conf_event: Unable to retrieve authentication username from tenant because tenant is not a "
            "user tenant");
        co_return;
    }
    const auto name = record->name;
    log.info("handle_new_conf_event: Saving new configuration to '{}'.", record->path.native());
    record.release();
    co_await pass_identity_to_successor(connection, tenant);

    if (const auto saved = co_await config::save_config_locked(tenant)) {
        log.info("handle_new_conf_event: New configuration successfully saved to disk.");
    } else {
        log.error("handle_new_conf_event: Failed to save new configuration to disk: {}", saved.error());
    }
    log.info("Registered new configuration for {}", name);
}

Task<> handle_mfa_event(ConnectionHandle connection, event::Mfa event) {
    ipc_log.debug("Handling MFA event");
    const auto tenant = co_await registered_tenant(connection);
    if (!tenant) {
        ipc_log.error("{}", no_tenant);
        co_return;
    }
    auto record = co_await read_tenant_data(tenant);
    std::string name = record->name;
    auto local_user = config::get_local_user(*record);
    record.release();
    co_await ipc::publish_mfa_event(std::move(name), std::move(local_user), std::move(event));
}

Task<> handle_auth_compliance_failed(ConnectionHandle connection, event::AuthComplianceCheckFailed /*event*/) {
    log.debug("Received a auth compliance check failed");
    co_await notify(connection, SecurityWarning::security_policy_violation_on_connect);
}

Task<> handle_security_violation(ConnectionHandle connection, event::SecurityPolicyViolation /*event*/) {
    log.debug("Received a Transport security policy violation");
    co_await notify(connection, SecurityWarning::security_policy_violation);
}

Task<> handle_portal_configuration(ConnectionHandle connection, event::PortalConfiguration /*event*/) {
    log.debug("Received a portal configuration event");
    const auto tenant = co_await registered_tenant(connection);
    if (!tenant) {
        log.error("Portal configuration event failed: failed to retrieve tenant from connection");
        co_return;
    }
    auto record = co_await write_tenant_data(tenant);
    record->document["has_portal_credentials"] = get_has_portal_credentials(*record).value_or(false);
    const auto name = record->name;
    const auto manager_address = get_service_manager_onion_address(*record).value_or("");
    record.release();

    if (const auto saved = co_await config::save_config_locked(tenant); !saved) {
        log.error("Failed to save the portal configuration of tenant {}: {}", name, saved.error());
    }
    const auto status = co_await tenant::get_tenant_status(tenant);
    co_await ipc::publish_tenants_event(name, manager_address, status);
}

}  // namespace user_agent::event_handler::transport
