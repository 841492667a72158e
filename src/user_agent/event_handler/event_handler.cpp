#include "user_agent/event_handler/event_handler.hpp"

#include "user_agent/event_handler/connection/connection_status.hpp"
#include "user_agent/event_handler/control/add_onion.hpp"
#include "user_agent/event_handler/control/resynchronisation.hpp"
#include "user_agent/event_handler/security/security.hpp"
#include "user_agent/event_handler/transport/service_events.hpp"
#include "user_agent/event_handler/transport/tenant_events.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::event_handler {
namespace {

void subscribe_transport_handlers() {
    using namespace transport;
    subscribe_transport_event<event::ListInfo>(handle_list_info);
    subscribe_transport_event<event::NewServ>(handle_new_serv);
    subscribe_transport_event<event::RemServ>(handle_rem_serv);
    subscribe_transport_event<event::NewClear>(handle_new_clear);
    subscribe_transport_event<event::RemClear>(handle_rem_clear);
    subscribe_transport_event<event::ServiceInfo>(handle_service_info);
    subscribe_transport_event<event::TransportConnection>(handle_transport_connection);
    subscribe_transport_event<event::RegistrationKey>(handle_registration_key);
    subscribe_transport_event<event::KickOut>(handle_kick_out);
    subscribe_transport_event<event::NewConf>(handle_new_conf_event);
    subscribe_transport_event<event::Mfa>(handle_mfa_event);
    subscribe_transport_event<event::AuthComplianceCheckFailed>(handle_auth_compliance_failed);
    subscribe_transport_event<event::SecurityPolicyViolation>(handle_security_violation);
    subscribe_transport_event<event::PortalConfiguration>(handle_portal_configuration);
    subscribe_transport_event<event::ListUsers>(control::handle_users_listed);
}

}  // namespace

Task<> start_event_handlers() {
    using network::connection::ConnectionStatusEvent;
    using network::protocol::control_commands::AddOnionEvent;
    using network::protocol::control_commands::DelOnionEvent;
    using system::smart_switch::NetworkChangeEvent;

    pub_sub::spawn_subscriber<ConnectionStatusEvent>(connection::connection_event_task);
    subscribe_transport_handlers();
    co_await control::start_resynchronisation();
    pub_sub::spawn_subscriber<AddOnionEvent>(control::handle_add_onion_event);
    pub_sub::spawn_subscriber<DelOnionEvent>(control::handle_del_onion_event);
    pub_sub::spawn_subscriber<NetworkChangeEvent>(security::security_event_task);
}

}  // namespace user_agent::event_handler
