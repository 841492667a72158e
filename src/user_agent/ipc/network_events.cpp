#include "user_agent/ipc/network_events.hpp"

#include <nlohmann/json.hpp>

#include "user_agent/ipc/daemons.hpp"
#include "user_agent/ipc/events.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::ipc {
namespace {

using network::protocol::control_events::ControlEventsCircBuiltEvent;
using networks_handler::GatewayConnectionEvent;
using networks_handler::GatewayConnectionLostEvent;

constexpr logging::Target log{"user_agent::ipc::ipc"};

constexpr Duration reconnection_wait = 5s;

void publish_network_status_event(std::string_view network, std::string_view event) {
    publish_event(network_status_event, {{"event", event}, {"network", network}});
}

void publish_connector_status_event(std::string_view network, std::string_view state) {
    publish_event(connector_status_event, {{"network", network}, {"state", state}});
}

Task<> connector_status_check_task(std::string network) {
    if (!co_await networks_handler::has_network(network)) co_return;
    if (co_await probe_connector_status(network)) co_return;
    publish_network_status_event(network, "error");
    publish_connector_status_event(network, "error");
}

Task<> circuit_built_ipc_subscriber(ControlEventsCircBuiltEvent event) {
    log.trace("IPC: CircuitBuilt event received (circ_number={})", event.circ_number);
    publish_network_status_event(event.network, "circuit_built");
    co_return;
}

Task<> gateway_connected_ipc_subscriber(GatewayConnectionEvent event) {
    publish_connector_status_event(event.network, "running");
    co_return;
}

Task<> gateway_lost_ipc_subscriber(GatewayConnectionLostEvent lost) {
    const auto network_matches = [&](const GatewayConnectionEvent& event) { return event.network == lost.network; };
    const auto came_back = co_await pub_sub::wait_for_event(pub_sub::subscribe<GatewayConnectionEvent>(),
                                                            network_matches, reconnection_wait);
    if (!came_back) co_await connector_status_check_task(lost.network);
}

}  // namespace

void start_network_event_subscribers() {
    pub_sub::spawn_subscriber<ControlEventsCircBuiltEvent>(circuit_built_ipc_subscriber);
    pub_sub::spawn_subscriber<GatewayConnectionLostEvent>(gateway_lost_ipc_subscriber);
    pub_sub::spawn_subscriber<GatewayConnectionEvent>(gateway_connected_ipc_subscriber);
}

}  // namespace user_agent::ipc
