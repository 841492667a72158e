// The texts in which a manager describes a user's remote services. A record is
//
//   onion address | type | port | from version 9 on: start time | end time | clear services ...
//
// with a NUL between fields and two between records. What cannot be used is logged and left out.
#pragma once

#include "zolvcore/network/protocol/transport/cell/handler_table.hpp"
#include "zolvcore/network/protocol/transport/transport_event.hpp"

namespace zolvcore::network::protocol::transport::cell {

std::vector<ListInfoService> parse_list_info_services(ByteView payload, RfcVersion version);

/// The single record of a ServiceInfo cell, in which empty fields count and only the first three are required.
std::optional<ServiceInfoRecord> parse_service_info(ByteView payload, RfcVersion version);

/// The addresses of a RemServ cell; none at all if one of them is malformed.
std::vector<std::string> parse_onion_addresses(ByteView payload);

}  // namespace zolvcore::network::protocol::transport::cell
