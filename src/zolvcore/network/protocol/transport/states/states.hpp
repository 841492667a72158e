// The states of a transport. A state is the set of commands that it allows, and a set-up that runs when it is entered.
//
//   version ─┬─ init_token
//            ├─ registration_key ─ pre_synchronisation ─ service_synchronisation
//            └─ authenticate ─ authenticate_chall ─┬─ monitoring
//                                                  └─ [configure_mfa] ─ [authenticate_mfa] ─ auth_compliance_check
//                                                         ─ pre_synchronisation ─ user_synchronisation
//
// Managers older than version 9 skip pre_synchronisation, those older than 7 the compliance check too.
#pragma once

#include "zolvcore/network/connection/connection.hpp"

namespace zolvcore::network::protocol::transport {

enum class TransportState : std::uint8_t {
    version,
    init_token,
    registration_key,
    authenticate,
    authenticate_chall,
    authenticate_mfa,
    configure_mfa,
    auth_compliance_check,
    pre_synchronisation,
    user_synchronisation,
    service_synchronisation,
    monitoring,
};

/// The name that the log uses, such as "UserSynchronisation".
std::string_view to_string(TransportState state);

connection::StateHandlerSet register_state_handlers(TransportState state);

/// Returns when the new state's set-up has ended.
Task<> change_transport_state(ConnectionHandle connection, TransportState state);

}  // namespace zolvcore::network::protocol::transport
