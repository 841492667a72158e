// Where the rest of the agent meets the reverse tunnels: the one client of the process, and the portal services that
// it carries. Each operation is one exclusive step. None takes a lock of the agent's, or waits for the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/lock.hpp"
#include "zolvcore/prelude.hpp"
#include "zolvcore/tunnel/config.hpp"

namespace zolvcore::tunnel {

/// A portal service that its manager has accepted, and the tunnel server that the manager named.
struct PortalService {
    std::string manager;  ///< Its onion address, which tells the organisations apart.
    std::string server_host;
    std::uint16_t server_port = 0;
    std::string uuid;
    std::string ip;
    std::uint16_t port = 0;
    std::string token;
};

class Tunnels {
public:
    /// Makes sure that a client runs for the service's server, and gives it the service in place of any of that uuid.
    /// A change of server takes along only the services of the manager that named it.
    Task<> publish_portal_service(PortalService portal);

    /// Gives a service a new local address. Fails when there is no client, or no such service.
    Task<Result<>> move_tunnel_service(std::string uuid, std::string ip, std::uint16_t port);

    Task<> remove_tunnel_service(std::string uuid);

private:
    struct Entry {
        std::string manager;
        TunnelServiceConfig service;
    };

    /// The client started last. The list stays true when its task has ended.
    struct TunnelClientHandle {
        std::string host;
        std::uint16_t port = 0;
        std::vector<Entry> entries;
        Sender<TunnelConfigChange> changes;
        Sender<std::monostate> shutdown;
        Receiver<std::monostate> ended;

        const Entry* find(std::string_view name) const;
        Task<> add_service(Entry entry);
        Task<> remove_service(std::string name);
        Task<> add_or_replace_tunnel_service(Entry entry);
    };

    static TunnelClientHandle start_client(const std::string& host, std::uint16_t port);
    static Task<> start_or_restart_tunnel_client(std::optional<TunnelClientHandle>& client,
                                                 const PortalService& portal);

    Mutex<std::optional<TunnelClientHandle>> client_;
};

Tunnels& tunnels();

}  // namespace zolvcore::tunnel
