// What a manager says about a tenant itself: its login, its identity and its standing. These change the tenant's record
// or file where that is needed, and tell the clients.
#pragma once

#include "user_agent/event_handler/transport/snapshot.hpp"

namespace user_agent::event_handler::transport {

Task<> handle_transport_connection(ConnectionHandle connection, event::TransportConnection event);
Task<> handle_registration_key(ConnectionHandle connection, event::RegistrationKey event);

/// Ends the connection for good. A deactivation reaches the tenant's file with its next save.
Task<> handle_kick_out(ConnectionHandle connection, event::KickOut event);

/// Changes the certificate, the key and the user name, and nothing else. Also after the connection has ended, since the
/// manager may no longer accept the old ones.
Task<> handle_new_conf_event(ConnectionHandle connection, event::NewConf event);

Task<> handle_mfa_event(ConnectionHandle connection, event::Mfa event);
Task<> handle_auth_compliance_failed(ConnectionHandle connection, event::AuthComplianceCheckFailed event);
Task<> handle_security_violation(ConnectionHandle connection, event::SecurityPolicyViolation event);
Task<> handle_portal_configuration(ConnectionHandle connection, event::PortalConfiguration event);

}  // namespace user_agent::event_handler::transport
