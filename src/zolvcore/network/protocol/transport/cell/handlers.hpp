// The handler of every cell, by the file that holds it. handler_table.cpp says where each applies.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport::cell {

// version.cpp
Task<> propose_version(ConnectionHandle connection, RfcVersion version);
Task<Outcome> handle_version_cell(const ReceivedCell& cell);

// enrolment.cpp
Task<Outcome> handle_init_token_cell(const ReceivedCell& cell);
Task<Outcome> handle_registration_key_cell(const ReceivedCell& cell);
Task<Outcome> handle_new_conf_cell(const ReceivedCell& cell);

// auth.cpp
Task<Outcome> handle_auth_cell(const ReceivedCell& cell);
Task<Outcome> handle_auth_chall_cell(const ReceivedCell& cell);

// mfa.cpp
Task<Outcome> handle_auth_mfa_cell(const ReceivedCell& cell);
Task<Outcome> handle_conf_mfa_cell(const ReceivedCell& cell);

// compliance_check.cpp
Task<Outcome> auth_compliance_check_handler(const ReceivedCell& cell);
Task<Outcome> auth_compliance_check_handler_v7(const ReceivedCell& cell);
Task<Outcome> compliance_check_handler(const ReceivedCell& cell);
Task<Outcome> compliance_check_handler_v7(const ReceivedCell& cell);

// link_control.cpp
Task<Outcome> handle_check_alive_cell(const ReceivedCell& cell);
Task<Outcome> handle_kick_out_cell(const ReceivedCell& cell);
Task<Outcome> handle_error_cell(const ReceivedCell& cell);

// system_events.cpp
Task<Outcome> handle_event_subscription_cell(const ReceivedCell& cell);
Task<Outcome> handle_event_notification_cell(const ReceivedCell& cell);

// org_id.cpp
Task<Outcome> handle_org_id_cell(const ReceivedCell& cell);

// decl_device_info.cpp
Task<Outcome> decl_device_info_cell_handler(const ReceivedCell& cell);

// remote_services.cpp
Task<Outcome> list_info_cell_handler(const ReceivedCell& cell);
Task<Outcome> new_serv_cell_handler(const ReceivedCell& cell);
Task<Outcome> rem_serv_cell_handler(const ReceivedCell& cell);
Task<Outcome> new_clear_cell_handler(const ReceivedCell& cell);
Task<Outcome> rem_clear_cell_handler(const ReceivedCell& cell);
Task<Outcome> service_info_cell_handler(const ReceivedCell& cell);

// One file each, named after the cell.
Task<Outcome> decl_f_srv_conf_cell_handler(const ReceivedCell& cell);
Task<Outcome> test_conn_cell_handler(const ReceivedCell& cell);
Task<Outcome> default_set_srv_conf_handler(const ReceivedCell& cell);
Task<Outcome> service_state_cell_handler(const ReceivedCell& cell);
Task<Outcome> access_log_cell_handler(const ReceivedCell& cell);

// users.cpp
Task<Outcome> list_users_cell_handler(const ReceivedCell& cell);
Task<Outcome> new_users_cell_handler(const ReceivedCell& cell);
Task<Outcome> rem_users_cell_handler(const ReceivedCell& cell);

}  // namespace zolvcore::network::protocol::transport::cell
