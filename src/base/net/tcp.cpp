#include "base/net/tcp.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>

#include "base/net/departures.hpp"

namespace base {
namespace {

Result<AsyncFd> open_socket(int family) {
    UniqueFd socket{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket) return fail_errno();
    return AsyncFd::adopt(std::move(socket));
}

Result<> set_integer_option(const AsyncFd& socket, int level, int name, int value) {
    if (::setsockopt(socket.get(), level, name, &value, sizeof value) != 0) return fail_errno();
    return ok;
}

/// Whether the connection has been reset, so that nothing more can come or go through it: as happens to a client that
/// connects and resets at once, while it waits in the queue of connects.
bool was_reset(const UniqueFd& socket) {
    // The kernel's TCP_CLOSE, which its headers for this one do not name.
    constexpr std::uint8_t closed = 7;
    ::tcp_info info{};
    ::socklen_t size = sizeof info;
    return ::getsockopt(socket.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == closed;
}

}  // namespace

Task<Result<TcpStreamPtr>> TcpStream::connect(std::string host, std::uint16_t port) {
    const auto addresses = co_await resolve(std::move(host), port);
    if (!addresses) co_return fail(addresses.error());

    Result<TcpStreamPtr> stream;
    for (const SocketAddress& address : *addresses) {
        stream = co_await connect(address);
        if (stream) break;
    }
    co_return stream;
}

Task<Result<TcpStreamPtr>> TcpStream::connect(SocketAddress address) {
    auto socket = open_socket(address.family());
    if (!socket) co_return fail(socket.error());

    // Asking again tells how the connection stands, and so sees through a wake-up that came too early.
    while (::connect(socket->get(), address.get(), address.size) != 0) {
        const int error = last_errno();
        if (error != EINPROGRESS && error != EALREADY) co_return fail_errno(error);
        co_await socket->writable();
    }
    co_return std::make_unique<TcpStream>(std::move(*socket), address);
}

Task<Result<>> TcpStream::shutdown_write() {
    if (::shutdown(socket_.get(), SHUT_WR) != 0) co_return fail_errno();
    co_return ok;
}

Task<> TcpStream::await_data() {
    std::byte first{};
    // Asking again tells how the socket stands, and so sees through a wake-up that came too early.
    while (::recv(socket_.get(), &first, 1, MSG_PEEK) < 0 && last_errno() == EAGAIN) co_await socket_.readable();
}

void TcpStream::abandon() {
    const ::linger at_once{.l_onoff = 1, .l_linger = 0};
    // Should it fail, the kernel delivers what is left on its own, for a while.
    std::ignore = ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
}

Result<std::size_t> TcpStream::unsent() const {
    int count = 0;
    if (::ioctl(socket_.get(), SIOCOUTQNSD, &count) != 0) return fail_errno();
    return static_cast<std::size_t>(count);
}

std::optional<std::uint64_t> TcpStream::delivered() const {
    ::tcp_info info{};
    ::socklen_t size = sizeof info;
    if (::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // A kernel older than the count gives less.
    if (size < offsetof(::tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

Task<> TcpStream::departure() const {
    Departures* const watcher = departures();
    if (!watcher) return sleep_forever();
    return watcher->wait(socket_.get());
}

Result<> TcpStream::set_option(int level, int name, int value) {
    return set_integer_option(socket_, level, name, value);
}

Result<TcpListener> TcpListener::bind(std::string_view ip, std::uint16_t port) {
    auto address = SocketAddress::of(ip, port);
    if (!address) return fail_errno(EINVAL);
    auto socket = open_socket(address->family());
    if (!socket) return fail(socket.error());

    if (const auto set = set_integer_option(*socket, SOL_SOCKET, SO_REUSEADDR, 1); !set) return fail(set.error());
    if (::bind(socket->get(), address->get(), address->size) != 0) return fail_errno();
    // Until it listens, a socket with that option shares its port with any other that has it.
    if (const auto set = set_integer_option(*socket, SOL_SOCKET, SO_REUSEADDR, 0); !set) return fail(set.error());
    if (::getsockname(socket->get(), address->get(), &address->size) != 0) return fail_errno();
    return TcpListener{std::move(*socket), address->port()};
}

Result<> TcpListener::listen(int backlog) {
    if (auto set = set_integer_option(socket_, SOL_SOCKET, SO_REUSEADDR, 1); !set) return set;
    if (::listen(socket_.get(), backlog) != 0) return fail_errno();
    return ok;
}

Task<Result<TcpStreamPtr>> TcpListener::accept() {
    while (true) {
        SocketAddress peer;
        if (UniqueFd accepted{::accept4(socket_.get(), peer.get(), &peer.size, SOCK_CLOEXEC)}) {
            if (was_reset(accepted)) continue;
            auto socket = AsyncFd::adopt(std::move(accepted));
            if (!socket) co_return fail(socket.error());
            co_return std::make_unique<TcpStream>(std::move(*socket), peer);
        }
        if (const int error = last_errno(); error != EAGAIN) co_return fail_errno(error);
        co_await socket_.readable();
    }
}

}  // namespace base
