// The connection on which a daemon reports its circuits: it logs in, subscribes, and publishes every built circuit.
// A refused login ends it, until the daemon next writes its port files; a login left unanswered is tried again.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/state.hpp"

namespace zolvcore::network::protocol::control_events {

struct ControlEventsCircBuiltEvent {
    ConnectionHandle connection;
    std::string network;
    std::int32_t circ_number = 0;
};

struct ControlEventsConnectionClosedEvent {
    ConnectionHandle connection;
};

/// Not launched yet.
ConnectionHandle create_control_events_connection(std::string network, std::uint16_t control_port);

/// The number of the circuit that the line reports as built, 0 if it is unreadable; nothing for any other line.
std::optional<std::int32_t> parse_circ_event(std::string_view line);

}  // namespace zolvcore::network::protocol::control_events
