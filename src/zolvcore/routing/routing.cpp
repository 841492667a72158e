#include "zolvcore/routing/routing.hpp"

#include <thread>

#include "base/async/runtime.hpp"
#include "logging/debug_form.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/routing/interface/interface.hpp"
#include "zolvcore/routing/interface/packet_thread.hpp"
#include "zolvcore/service/service_handler.hpp"

namespace zolvcore::routing {
namespace {

using networks_handler::GatewayPortChangedEvent;

constexpr logging::Target log{"zolvcore::routing::routing"};

Task<> gateway_port_change_subscriber(Receiver<GatewayPortChangedEvent> changes, std::shared_ptr<GatewayPorts> ports) {
    while (const auto change = co_await changes.receive()) {
        ports->set(change->network, change->new_port);
        log.warn("Port changed for {} ({} => {})", change->network, logging::debug_form(change->old_port),
                 logging::debug_form(change->new_port));
    }
}

Task<std::shared_ptr<GatewayPorts>> follow_gateway_ports() {
    // Subscribed first, so that no change falls between the reading and the listening.
    auto changes = pub_sub::subscribe<GatewayPortChangedEvent>();
    const auto ports = std::make_shared<GatewayPorts>();
    const auto networks = co_await read_networks();
    for (const auto& [identifier, network] : *networks) ports->set(identifier, network.network_port);
    spawn(gateway_port_change_subscriber(std::move(changes), ports));
    co_return ports;
}

}  // namespace

Task<> start_routing() {
    auto ports = co_await follow_gateway_ports();
    auto directory = (co_await service_handler_read())->directory();
    auto device = co_await interface::bring_up_interface();
    std::thread{interface::routing_thread, std::move(device), std::move(directory), std::move(ports)}.detach();
}

}  // namespace zolvcore::routing
