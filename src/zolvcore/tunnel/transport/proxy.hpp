// Reaching the tunnel server through a SOCKS5 or an HTTP proxy. No error text holds the proxy's password.
#pragma once

#include <optional>
#include <string>

#include "zolvcore/tunnel/helper.hpp"

namespace zolvcore::tunnel {

/// As they stand in the URL, percent escapes included.
struct ProxyCredentials {
    std::string user;
    std::string password;
};

struct Proxy {
    std::string scheme;
    HostPort address;
    std::optional<ProxyCredentials> credentials;
};

/// There are no default ports, and an "http" URL counts as having none when it names port 80.
Result<Proxy> parse_proxy_url(std::string_view text);

Result<std::string> http_connect_request(const HostPort& target, const std::optional<ProxyCredentials>& credentials);
/// Succeeds for a well-formed response head with status 200.
Result<> check_http_connect_response(std::string_view head);

/// A connection on which the next byte is the first from `address`.
Task<Result<TcpStreamPtr>> dial_tcp_via_proxy(std::string address, std::string proxy_url);

}  // namespace zolvcore::tunnel
