// What the tunnel's modules share: addresses written as one text, and reading a message of known length.
#pragma once

#include <string>
#include <vector>

#include "base/net/tcp.hpp"
#include "zolvcore/prelude.hpp"

namespace zolvcore::tunnel {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

/// Splits at the last colon, and leaves the host as it is.
Result<HostPort> split_host_port(std::string_view address);

/// The socket addresses of a "host:port" text; never empty.
Task<Result<std::vector<SocketAddress>>> resolve_host_port(std::string address);
/// Tries each address of a "host:port" text in turn.
Task<Result<TcpStreamPtr>> connect_host_port(std::string address);

/// Copies as much of `unread` as fits into `buffer`, drops that much from it, and says how much it was.
std::size_t copy_front(ByteView& unread, ByteSpan buffer);

/// The next `size` bytes of the stream.
Task<Result<Bytes>> read_bytes(Stream& stream, std::size_t size);

/// Reads `size` bytes and decodes them. A failure names the message as `what`.
template <class Message>
Task<Result<Message>> read_message(Stream& stream, std::size_t size, Result<Message> (*decode)(ByteView),
                                   std::string_view what) {
    const auto bytes = co_await read_bytes(stream, size);
    if (!bytes) co_return fail("Failed to read the {}: {}", what, bytes.error());
    auto message = decode(*bytes);
    if (!message) co_return fail("Failed to decode the {}: {}", what, message.error());
    co_return message;
}

}  // namespace zolvcore::tunnel
