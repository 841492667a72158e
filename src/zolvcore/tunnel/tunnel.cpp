#include "zolvcore/tunnel/tunnel.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "zolvcore/tunnel/client.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr logging::Target log{"zolvcore::tunnel::tunnel"};

constexpr std::size_t changes_capacity = 1024;

std::string address_text(std::string_view host, std::uint16_t port) {
    return fmt::format("{}:{}", host, port);
}

/// The last argument closes its channel when the task ends.
Task<> tunnel_client_task(TunnelClientConfig config, Receiver<std::monostate> shutdown,
                          Receiver<TunnelConfigChange> changes, Sender<std::monostate>) {
    const auto outcome = co_await run_tunnel_client(std::move(config), std::move(shutdown), std::move(changes));
    if (!outcome) log.error("Tunnel client exited with error: {}", outcome.error());
}

}  // namespace

Task<> Tunnels::publish_portal_service(PortalService portal) {
    const auto client = co_await client_.lock();
    co_await start_or_restart_tunnel_client(*client, portal);
    const TunnelServiceConfig service{
        .name = portal.uuid, .local_address = address_text(portal.ip, portal.port), .token = portal.token};
    co_await (*client)->add_or_replace_tunnel_service({portal.manager, service});
}

Task<Result<>> Tunnels::move_tunnel_service(std::string uuid, std::string ip, std::uint16_t port) {
    const auto client = co_await client_.lock();
    if (!*client) co_return fail("Tunnel client handle not initialized");
    const Entry* entry = (*client)->find(uuid);
    if (!entry) co_return fail("The tunnel client has no service {}", uuid);

    Entry moved = *entry;
    moved.service.local_address = address_text(ip, port);
    co_await (*client)->add_or_replace_tunnel_service(std::move(moved));
    co_return ok;
}

Task<> Tunnels::remove_tunnel_service(std::string uuid) {
    const auto client = co_await client_.lock();
    if (!*client) co_return log.error("Tunnel client handle not initialized");
    co_await (*client)->remove_service(std::move(uuid));
}

Task<> Tunnels::start_or_restart_tunnel_client(std::optional<TunnelClientHandle>& client, const PortalService& portal) {
    const bool same_server = client && client->host == portal.server_host && client->port == portal.server_port;
    if (same_server && !client->changes.is_closed()) co_return;

    if (!same_server) {
        log.info("Tunnel server address changed, restarting client ({}:{})", portal.server_host, portal.server_port);
    }
    if (client && !same_server) {
        log.info("Tunnel client already running. Sending shutdown signal...");
        client->shutdown.try_send({});
        co_await client->ended.receive();
    }

    const auto entries = client ? std::move(client->entries) : std::vector<Entry>{};
    client = start_client(portal.server_host, portal.server_port);
    for (const Entry& entry : entries) {
        if (entry.service.name == portal.uuid) continue;  // Comes next, with its new token.
        // A server gets to reach the local services of those organisations only that have named it.
        if (same_server || entry.manager == portal.manager) {
            co_await client->add_service(entry);
        } else {
            log.warn("Portal service '{}' is not moved to a tunnel server that its own manager has not named",
                     entry.service.name);
        }
    }
    log.info("Tunnel client started/restarted successfully");
}

Tunnels::TunnelClientHandle Tunnels::start_client(const std::string& host, std::uint16_t port) {
    auto [changes, changes_receiver] = make_channel<TunnelConfigChange>(changes_capacity);
    auto [shutdown, shutdown_receiver] = make_oneshot<std::monostate>();
    auto [running, ended] = make_oneshot<std::monostate>();

    TunnelClientConfig config{.server_address = address_text(host, port),
                              .transport = {.kind = TunnelTransportKind::tls, .tls = {{.server_name = host}}}};
    spawn(tunnel_client_task(std::move(config), std::move(shutdown_receiver), std::move(changes_receiver),
                             std::move(running)));
    return {host, port, {}, std::move(changes), std::move(shutdown), std::move(ended)};
}

const Tunnels::Entry* Tunnels::TunnelClientHandle::find(std::string_view name) const {
    const auto found = std::ranges::find_if(entries, [name](const Entry& entry) { return entry.service.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

Task<> Tunnels::TunnelClientHandle::add_service(Entry entry) {
    co_await changes.send(AddService{entry.service});
    entries.push_back(std::move(entry));
}

Task<> Tunnels::TunnelClientHandle::remove_service(std::string name) {
    co_await changes.send(RemoveService{name});
    std::erase_if(entries, [&name](const Entry& entry) { return entry.service.name == name; });
}

Task<> Tunnels::TunnelClientHandle::add_or_replace_tunnel_service(Entry entry) {
    if (find(entry.service.name)) co_await remove_service(entry.service.name);
    co_await add_service(std::move(entry));
}

Tunnels& tunnels() {
    static auto* const instance = new Tunnels;
    return *instance;
}

}  // namespace zolvcore::tunnel
