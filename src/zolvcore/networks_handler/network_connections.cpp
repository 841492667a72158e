#include "zolvcore/networks_handler/network_connections.hpp"

#include <algorithm>

#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"
#include "zolvcore/networks_handler/log.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::networks_handler {
namespace {

namespace control_commands = network::protocol::control_commands;
namespace control_events = network::protocol::control_events;
using network::connection::ConnectionState;
using network::connection::StateHandlerSet;

/// Whether the TUN interface holds its address, which is where the second gateway connections go. Before, they would
/// leave by the default route, and whoever answered there would pass for a daemon.
bool is_interface_up = false;

// The gateway connections speak no protocol: they only watch whether the daemon's SOCKS5 port accepts.

Task<> on_gateway_connection_established(std::string identifier, ConnectionHandle connection) {
    return pub_sub::publish(GatewayConnectionEvent{std::move(identifier), std::move(connection)});
}

Task<> on_gateway_connection_disrupted(std::string identifier, ConnectionHandle connection) {
    return pub_sub::publish(GatewayConnectionLostEvent{std::move(identifier), std::move(connection)});
}

Task<> on_gateway_interface_connected(ConnectionHandle) {
    log.info("Connection successfully established to the gateway virtual interface");
    co_return;
}

/// The daemon listens on the TUN interface's address only once it has been asked to.
Task<> handle_gateway_connection_failed(std::string identifier, ConnectionHandle) {
    auto networks = co_await read_networks();
    const auto* entry = find_network(*networks, identifier);
    if (!entry || !entry->control_commands) co_return;
    if (std::ranges::count(entry->command_queue, control_commands::enable_gateway_command,
                           &control_commands::CurrentCommand::raw_command) > 0) {
        log.debug(
            "Connection failed to the gateway virtual interface, but ENABLE_ZOLVANE_GATEWAY already queued - skipping "
            "duplicate");
        co_return;
    }
    log.info("Connection failed to the gateway virtual interface");
    networks.release();
    co_await control_commands::queue_enable_gateway(identifier);
}

void create_control_connections(NetworkEntry& entry, std::uint16_t port) {
    entry.control_commands = control_commands::create_control_commands_connection(entry.identifier, port);
    entry.control_events = control_events::create_control_events_connection(entry.identifier, port);
}

void create_gateway_connections(NetworkEntry& entry, std::uint16_t port) {
    const auto watch = [port](std::string host, StateHandlerSet handlers) {
        return make_locked<Connection>(
            Connection{.host = std::move(host), .port = port, .initial_handlers = std::move(handlers)});
    };
    const auto established = std::bind_front(on_gateway_connection_established, entry.identifier);
    const auto disrupted = std::bind_front(on_gateway_connection_disrupted, entry.identifier);
    const auto failed = std::bind_front(handle_gateway_connection_failed, entry.identifier);
    entry.first_gateway = watch("127.0.0.1", {.setup = established, .peer_closed = disrupted});
    entry.second_gateway =
        watch("44.10.0.1", {.setup = on_gateway_interface_connected, .peer_closed = failed, .teardown = failed});
}

Task<> launch(ConnectionHandle handle) {
    spawn_connection_task(handle, *co_await acquire_write_owned(handle));
}

Task<> close(ConnectionHandle handle) {
    if (handle) close_with_no_reconnection(*co_await acquire_read_owned(handle));
}

Task<> redirect(ConnectionHandle handle, std::uint16_t port, std::string_view kind, std::string_view identifier) {
    const auto connection = co_await acquire_write_owned(handle);
    const bool moved = std::exchange(connection->port, port) != port;
    if (!has_live_task(*connection)) {
        log.debug("Launching control {} connection after control.port update for network {}", kind, identifier);
        spawn_connection_task(handle, *connection);
    } else if (moved && connection->state != ConnectionState::established) {
        // One write of a port file is reported several times; only a new port is worth breaking off an attempt.
        log.debug("Reconnecting control {} connection after control.port update for network {}", kind, identifier);
        close_then_apply_reconnection_policy(*connection);
    }
}

Task<> retire_gateway_connection(ConnectionHandle& slot, std::string_view name) {
    if (!slot) {
        log.debug("No gateway connection {} to close", name);
        co_return;
    }
    log.debug("Closing old gateway connection");
    co_await close(std::exchange(slot, nullptr));
}

}  // namespace

Task<> update_control_connections(NetworkEntry& entry, std::uint16_t control_port) {
    entry.control_port = control_port;
    if (entry.control_commands) {
        co_await redirect(entry.control_commands, control_port, "commands", entry.identifier);
        co_await redirect(entry.control_events, control_port, "events", entry.identifier);
    } else {
        create_control_connections(entry, control_port);
        co_await launch(entry.control_commands);
        co_await launch(entry.control_events);
    }
}

Task<std::optional<GatewayPortChangedEvent>> replace_gateway_connections(NetworkEntry& entry,
                                                                         std::optional<std::uint16_t> network_port) {
    co_await retire_gateway_connection(entry.first_gateway, "127");
    co_await retire_gateway_connection(entry.second_gateway, "44");
    if (network_port) {
        create_gateway_connections(entry, *network_port);
        for (const auto& handle : {entry.first_gateway, is_interface_up ? entry.second_gateway : nullptr}) {
            if (!handle) continue;
            log.debug("Launching socks5 connection! (reconfigure_and_restart) {}", *network_port);
            co_await launch(handle);
        }
    }

    const auto old_port = std::exchange(entry.network_port, network_port);
    if (old_port == network_port) co_return std::nullopt;
    co_return GatewayPortChangedEvent{entry.identifier, old_port, network_port};
}

Task<> launch_interface_gateways() {
    const auto networks = co_await write_networks();
    is_interface_up = true;
    for (const auto& [identifier, entry] : *networks) {
        if (entry.second_gateway) co_await launch(entry.second_gateway);
    }
}

Task<> close_connections(const NetworkEntry& entry) {
    for (const auto& handle :
         {entry.control_commands, entry.control_events, entry.first_gateway, entry.second_gateway}) {
        co_await close(handle);
    }
}

}  // namespace zolvcore::networks_handler
