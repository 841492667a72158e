// What the rest of the agent can have a transport do. Each locks for itself and does not wait for the manager's
// answer. One that yields nothing reports its failures in the log.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport {

Task<> send_org_id_request(ConnectionHandle connection);

// For a user tenant.

/// The answer becomes a ListInfo event.
Task<> send_list_info_request(ConnectionHandle connection);
Task<> send_decl_device_info(ConnectionHandle connection, RfcVersion version);

/// The user's answer to the offer of configuring MFA. 2 means that an authenticator has been enrolled, and leads to the
/// request for a code if the tenant was waiting for that; any other value goes to the manager. False, with nothing
/// changed, in a state where MFA cannot be configured.
Task<bool> submit_mfa_configuration(ConnectionHandle connection, std::uint8_t choice);
/// False, with nothing sent, unless the manager is waiting for a code.
Task<bool> submit_mfa_code(ConnectionHandle connection, std::string code);

// For a service tenant.

/// Asks the daemon for a new onion service. `tenant_name` is for the log.
Task<> declare_tenant_hidden_service(std::string tenant_name, ConnectionHandle connection);
/// Where the daemon serves a service: its front port and target.
struct ServedAt {
    std::string ip;
    std::uint16_t port = 0;
    std::uint16_t virtual_port = 0;
};
/// Declares the service to the manager, as the tenant's record describes it now, but for the front port and target
/// when the daemon serves it at `served`.
Task<> send_decl_f_srv_conf(ConnectionHandle connection, std::optional<ServedAt> served = std::nullopt);
/// The answer replaces the authorised users, in the tenant's record and in the daemon. Fails when the request cannot be
/// sent in the connection's state.
Task<Result<>> send_list_users_request(ConnectionHandle connection);
/// Loads the authorised users' keys under the service's onion address. To be called whenever that has changed, since
/// the manager's list may have come first. Yields whether they were queued: not before the list has come.
Task<bool> move_authorized_users_to_onion_address(ConnectionHandle connection);

/// Forwards one serialised access record to the manager. Ends once the record is queued, or dropped and logged: when
/// the connection is gone, or its queue stays full for `wait_limit`. Does not keep the connection.
using AccessLogSender = std::function<Task<>(Bytes)>;
AccessLogSender access_log_sender(ConnectionHandle connection, Duration wait_limit = 10s);

}  // namespace zolvcore::network::protocol::transport
