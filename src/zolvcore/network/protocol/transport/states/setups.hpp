// What happens on entering each state, once its commands have been allowed.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport::states {

// version.cpp
Task<Outcome> setup_version_state(const TransportContext& transport);

// enrolment.cpp
Task<Outcome> setup_init_token_state(const TransportContext& transport);
Task<Outcome> setup_registration_key_state(const TransportContext& transport);

// authentication.cpp
Task<Outcome> setup_authenticate_state(const TransportContext& transport);
Task<Outcome> setup_authenticate_chall_state(const TransportContext& transport);
Task<Outcome> setup_authenticate_mfa_state(const TransportContext& transport);
Task<Outcome> setup_configure_mfa_state(const TransportContext& transport);
Task<Outcome> setup_auth_compliance_check_state(const TransportContext& transport);

// synchronisation.cpp
Task<Outcome> setup_pre_synchronisation_state(const TransportContext& transport);
Task<Outcome> setup_user_synchronisation_state(const TransportContext& transport);
Task<Outcome> setup_service_synchronisation_state(const TransportContext& transport);
Task<Outcome> setup_monitoring_state(const TransportContext& transport);

}  // namespace zolvcore::network::protocol::transport::states
