#include "zolvcore/tunnel/helper.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zolvcore::tunnel {

Result<HostPort> split_host_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing semicolon");
    const auto port = parse_integer<std::uint16_t>(address.substr(colon + 1));
    if (!port) return fail("invalid port number");
    return HostPort{std::string{address.substr(0, colon)}, *port};
}

Task<Result<std::vector<SocketAddress>>> resolve_host_port(std::string address) {
    const auto target = split_host_port(address);
    if (!target) co_return fail(target.error());
    co_return co_await resolve(target->host, target->port);
}

Task<Result<TcpStreamPtr>> connect_host_port(std::string address) {
    const auto target = split_host_port(address);
    if (!target) co_return fail(target.error());
    co_return co_await TcpStream::connect(target->host, target->port);
}

std::size_t copy_front(ByteView& unread, ByteSpan buffer) {
    const std::size_t count = std::min(unread.size(), buffer.size());
    std::ranges::copy(unread.first(count), buffer.begin());
    unread = unread.subspan(count);
    return count;
}

Task<Result<Bytes>> read_bytes(Stream& stream, std::size_t size) {
    Bytes bytes(size);
    if (const auto read = co_await stream.read_exact(bytes); !read) co_return fail(read.error());
    co_return bytes;
}

}  // namespace zolvcore::tunnel
