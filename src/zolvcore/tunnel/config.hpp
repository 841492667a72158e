// What one run of the reverse-tunnel client is told. The defaults are the values that the agent itself uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zolvcore::tunnel {

enum class TunnelTransportKind : std::uint8_t { tcp, tls, noise, websocket };

/// The TCP connection beneath every transport.
struct TunnelTcpConfig {
    std::optional<std::string> proxy;  ///< A "socks5" or "http" URL with a port.
    std::chrono::seconds keepalive_idle{20};
    std::chrono::seconds keepalive_interval{8};
    bool nodelay = true;
};

struct TunnelTlsConfig {
    std::optional<std::string> server_name;        ///< Without it, the host of the server's address.
    std::optional<std::string> trusted_root_file;  ///< Replaces the system's trust store.
};

struct TunnelNoiseConfig {
    std::string pattern;                           ///< A whole protocol name: "Noise_NK_25519_ChaChaPoly_BLAKE2s".
    std::optional<std::string> local_private_key;  ///< Base64. Without it, each run makes up its own.
    std::optional<std::string> remote_public_key;  ///< Base64.
};

struct TunnelWebSocketConfig {
    bool tls = false;
};

struct TunnelTransportConfig {
    TunnelTransportKind kind = TunnelTransportKind::tls;
    TunnelTcpConfig tcp;
    std::optional<TunnelTlsConfig> tls;
    std::optional<TunnelNoiseConfig> noise;
    std::optional<TunnelWebSocketConfig> websocket;
};

enum class TunnelServiceKind : std::uint8_t { tcp, udp };

struct TunnelServiceConfig {
    std::string name;
    std::string local_address;  ///< Host, colon and port; an IPv6 host needs no brackets.
    std::string token;
    TunnelServiceKind kind = TunnelServiceKind::tcp;
    std::chrono::seconds retry_interval{5};  ///< Where the pauses between logins stop growing.
    bool prefer_ipv6 = false;                ///< For UDP only.
    std::optional<bool> nodelay;             ///< For the data channels; without it, as the transport has it.
};

struct TunnelClientConfig {
    std::string server_address;
    TunnelTransportConfig transport;
    std::map<std::string, TunnelServiceConfig> services;
    std::chrono::seconds heartbeat_timeout{0};  ///< Zero means none.
};

struct AddService {
    TunnelServiceConfig service;
};

struct RemoveService {
    std::string name;
};

using TunnelConfigChange = std::variant<AddService, RemoveService>;

}  // namespace zolvcore::tunnel
