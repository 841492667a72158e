// The identifier of the manager's organisation, under which the daemon keeps every key. No list is asked for before it.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"

namespace zolvcore::network::protocol::transport::cell {

/// Which module takes this step depends on the protocol version, and each logs it as its own.
Task<> ask_for_users_after_org_id(const TransportContext& transport, logging::Target log);

}  // namespace zolvcore::network::protocol::transport::cell
