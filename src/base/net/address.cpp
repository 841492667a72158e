#include "base/net/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

namespace base {
namespace {

bool parse_ip(int family, std::string_view text, void* address) {
    return !text.contains('\0') && ::inet_pton(family, std::string{text}.c_str(), address) == 1;
}

SocketAddress from_raw(const void* raw, socklen_t size) {
    SocketAddress address{.size = size};
    std::memcpy(&address.storage, raw, size);
    return address;
}

template <class Raw>
const Raw& as(const SocketAddress& address) {
    return reinterpret_cast<const Raw&>(address.storage);
}

}  // namespace

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
    in_addr address{};
    if (!parse_ip(AF_INET, text, &address)) return std::nullopt;
    return Ipv4{ntohl(address.s_addr)};
}

std::string Ipv4::to_string() const {
    return fmt::format("{}.{}.{}.{}", value >> 24U, value >> 16U & 0xffU, value >> 8U & 0xffU, value & 0xffU);
}

bool is_ip_address(std::string_view text) {
    return SocketAddress::of(text, 0).has_value();
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
    if (host.contains(':') && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::optional<SocketAddress> SocketAddress::of(std::string_view ip, std::uint16_t port) {
    sockaddr_in v4{.sin_family = AF_INET, .sin_port = htons(port)};
    if (parse_ip(AF_INET, ip, &v4.sin_addr)) return from_raw(&v4, sizeof v4);
    sockaddr_in6 v6{.sin6_family = AF_INET6, .sin6_port = htons(port)};
    if (parse_ip(AF_INET6, ip, &v6.sin6_addr)) return from_raw(&v6, sizeof v6);
    return std::nullopt;
}

std::string SocketAddress::ip() const {
    const void* raw = family() == AF_INET6 ? static_cast<const void*>(&as<sockaddr_in6>(*this).sin6_addr)
                                           : &as<sockaddr_in>(*this).sin_addr;
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(family(), raw, text.data(), text.size());
    return text.data();
}

std::uint16_t SocketAddress::port() const {
    return ntohs(family() == AF_INET6 ? as<sockaddr_in6>(*this).sin6_port : as<sockaddr_in>(*this).sin_port);
}

Task<Result<std::vector<SocketAddress>>> resolve(std::string host, std::uint16_t port) {
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (const auto literal = SocketAddress::of(host, port)) co_return std::vector{*literal};

    auto [sender, answer] = make_oneshot<Result<std::vector<SocketAddress>>>();
    spawn_blocking([sender, host, port] { sender.try_send(resolve_blocking(host, port)); });
    co_return (co_await answer.receive()).value();
}

Result<std::vector<SocketAddress>> resolve_blocking(const std::string& host, std::uint16_t port) {
    if (host.contains('\0')) return fail_errno(EINVAL);
    const addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_socktype = SOCK_STREAM};
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0) return fail("failed to look up address information: {}", ::gai_strerror(error));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner{found, &::freeaddrinfo};

    std::vector<SocketAddress> addresses;
    for (; found; found = found->ai_next) addresses.push_back(from_raw(found->ai_addr, found->ai_addrlen));
    return addresses;
}

}  // namespace base
