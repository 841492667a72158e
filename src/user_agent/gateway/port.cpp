/*
 * Answers at once when the loaded networks already hold the port, and otherwise loops until a
 * deadline, reading the port files again and then sleeping until a change event for this network
 * or the next round. The files back up the events, so a missed event delays the answer instead of
 * losing it. An empty result is logged in one place, by the outer function.
 */
#include "user_agent/gateway/port.hpp"

#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/networks_handler/port_files.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent::gateway {
namespace {

using networks_handler::GatewayPortChangedEvent;
using Port = std::optional<std::uint16_t>;

constexpr logging::Target log{"user_agent::gateway::port"};

constexpr Duration reload_interval = 1s;

Task<Port> known_port(const std::string& network) {
    co_return networks_handler::get_network_gateway_port(*co_await read_networks(), network);
}

/// Reads the port files again, in case the folder's watcher has missed them.
Task<Port> reloaded_port(const std::string& network) {
    co_await networks_handler::ensure_network_ports_loaded(network);
    co_return co_await known_port(network);
}

Task<Port> poll_for_port(const std::string& network, Instant deadline) {
    const auto is_ours = [&](const GatewayPortChangedEvent& event) { return event.network == network; };
    for (;;) {
        // The files are read before the deadline is checked, so a time limit of zero still gets
        // one reading.
        if (const Port port = co_await reloaded_port(network)) co_return port;
        const Duration left = deadline - Clock::now();
        if (left <= 0s) co_return std::nullopt;

        // With 300 ms left the wait is 300 ms, not the full second, so a round does not sleep past
        // the deadline.
        const auto event = co_await pub_sub::wait_for_event(pub_sub::subscribe<GatewayPortChangedEvent>(), is_ours,
                                                            std::min(left, reload_interval));
        if (!event) continue;
        if (event->new_port) co_return event->new_port;
        co_return co_await reloaded_port(network);
    }
}

}  // namespace

Task<Port> wait_for_gateway_port(std::string network, Duration time_limit) {
    Port port = co_await known_port(network);
    if (!port) port = co_await poll_for_port(network, Clock::now() + time_limit);
    if (!port) log.error("Could not retrieve network gateway. Timeout reached.");
    co_return port;
}

}  // namespace user_agent::gateway
