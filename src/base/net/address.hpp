// IP addresses, socket addresses and name resolution.
#pragma once

#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"

namespace base {

struct Ipv4 {
    std::uint32_t value = 0;  ///< In host order: 10.0.0.1 is 0x0a000001.

    static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return {std::uint32_t{a} << 24U | std::uint32_t{b} << 16U | std::uint32_t{c} << 8U | d};
    }
    /// Four decimal numbers without leading zeros, and nothing else.
    static std::optional<Ipv4> parse(std::string_view text);

    std::string to_string() const;
    auto operator<=>(const Ipv4&) const = default;
};

/// An IPv4 address as `Ipv4::parse` takes it, or an IPv6 address without brackets.
bool is_ip_address(std::string_view text);

/// "host:port", with brackets around an IPv6 host.
std::string join_host_port(std::string_view host, std::uint16_t port);

/// An IPv4 or IPv6 address with a port, in the form that system calls take and fill.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;

    /// Nothing unless `ip` passes `is_ip_address`.
    static std::optional<SocketAddress> of(std::string_view ip, std::uint16_t port);

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    std::string ip() const;
    std::uint16_t port() const;
    std::string to_string() const { return join_host_port(ip(), port()); }
};

/// The addresses of a name or of an IP address (bracketed or not); never empty. A cancelled lookup is not waited for.
Task<Result<std::vector<SocketAddress>>> resolve(std::string host, std::uint16_t port);
/// The same for a thread that may block.
Result<std::vector<SocketAddress>> resolve_blocking(const std::string& host, std::uint16_t port);

}  // namespace base

template <>
struct fmt::formatter<base::Ipv4> : fmt::formatter<std::string_view> {
    auto format(base::Ipv4 address, format_context& out) const {
        return formatter<std::string_view>::format(address.to_string(), out);
    }
};
