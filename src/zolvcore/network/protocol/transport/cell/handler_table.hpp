// Which commands exist in which state and protocol version, and who handles them.
#pragma once

#include <map>
#include <string>

#include "zolvcore/network/protocol/transport/cell/cell.hpp"
#include "zolvcore/network/protocol/transport/states/states.hpp"

namespace zolvcore::network::protocol::transport {

using RfcVersion = std::uint8_t;

/// The protocol version that the agent proposes, and those that brought what it treats differently.
namespace rfc {
inline constexpr RfcVersion latest = 11;
inline constexpr RfcVersion compliance = 7;
inline constexpr RfcVersion pre_synchronisation = 9;
inline constexpr RfcVersion service_times = 9;
inline constexpr RfcVersion portal_services = 10;
inline constexpr RfcVersion device_identifier = 12;
}  // namespace rfc

/// What a cell handler or a state's set-up knows of its transport, as it was when it started.
struct TransportContext {
    ConnectionHandle connection;
    std::uint64_t attempt = 0;
    RfcVersion version = 0;
    TenantHandle tenant;  ///< Null during an enrolment, and once the tenant has gone.
    std::string tenant_name;
};

struct ReceivedCell : TransportContext, Message {};

/// What becomes of the connection after a handler or a set-up.
enum class Outcome : std::uint8_t { carry_on, reconnect, give_up };

/// Runs with no access held, and never beside another handler of the same transport.
using CellHandler = Task<Outcome> (*)(const ReceivedCell&);

enum class CellKind : std::uint8_t {
    push,     ///< The manager speaks first.
    request,  ///< The agent speaks first.
};

struct AllowedCell {
    CellHandler handler;
    CellKind kind;
};

using CellHandlerMap = std::map<CellCommand, AllowedCell>;
using CellHandlerTable = std::map<TransportState, std::map<RfcVersion, CellHandlerMap>>;

/// The process's table, filled on first use.
const CellHandlerTable& cell_handler_table();

/// Empty, after a warning, for a version in which the state does not exist.
CellHandlerMap find_cell_handlers(TransportState state, RfcVersion version);

}  // namespace zolvcore::network::protocol::transport
