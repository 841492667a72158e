// TCP connections and listeners for tasks.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/async/async_fd.hpp"
#include "base/net/address.hpp"
#include "base/net/stream.hpp"

namespace base {

class TcpStream;
using TcpStreamPtr = std::unique_ptr<TcpStream>;

class TcpStream final : public Stream {
public:
    /// Tries the host's addresses in turn. There is no time limit: the caller adds its own.
    static Task<Result<TcpStreamPtr>> connect(std::string host, std::uint16_t port);
    static Task<Result<TcpStreamPtr>> connect(SocketAddress address);

    TcpStream(AsyncFd socket, const SocketAddress& peer) : socket_(std::move(socket)), peer_(peer) {}

    Task<Result<std::size_t>> read_some(ByteSpan buffer) override { return socket_.read_some(buffer); }
    Task<Result<>> write_all(ByteView bytes) override { return socket_.write_all(bytes); }
    Task<Result<>> shutdown_write() override;
    /// The kernel no longer keeps the socket to deliver what is left: closing it sends a reset.
    void abandon() override;
    /// What the kernel has not sent of the socket's queue.
    Result<std::size_t> unsent() const override;
    /// What the peer's kernel has acknowledged.
    std::optional<std::uint64_t> delivered() const override;
    /// One wait at a time.
    Task<> departure() const override;

    /// Ends once the peer has sent something, or gone; nothing is taken.
    Task<> await_data();

    const SocketAddress& peer() const { return peer_; }
    /// The socket's descriptor, which stays the stream's: for calls that only look at the socket, or copy it.
    int descriptor() const { return socket_.get(); }
    /// setsockopt(2) for an integer option.
    Result<> set_option(int level, int name, int value);
    void yield_once_in(unsigned reads) { socket_.yield_once_in(reads); }

private:
    AsyncFd socket_;
    SocketAddress peer_;
};

/// Binding and listening are two steps, so that a server can prepare itself once the port is its own.
class TcpListener {
public:
    static Result<TcpListener> bind(std::string_view ip, std::uint16_t port);

    /// The kernel's largest queue of connects, unless told otherwise: a server's clients share it, whoever they are.
    Result<> listen(int backlog = SOMAXCONN);
    /// A failure concerns this call only; pause before the next, since a lack of descriptors lasts. A client that is
    /// already waiting is taken at once, without a yield, so that a loop on a strand of its own empties the kernel's
    /// queue in one go. A client whose connection was reset while it waited there is closed and passed over: nothing
    /// can come of it, and one user's connects that reset at once must cost the queue no more than they take of it.
    Task<Result<TcpStreamPtr>> accept();

    /// The bound port, which the system chose if 0 was asked for.
    std::uint16_t port() const { return port_; }

private:
    TcpListener(AsyncFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

    AsyncFd socket_;
    std::uint16_t port_;
};

}  // namespace base
