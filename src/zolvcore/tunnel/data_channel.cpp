#include "zolvcore/tunnel/data_channel.hpp"

#include "zolvcore/tunnel/backoff.hpp"
#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/protocol.hpp"
#include "zolvcore/tunnel/tcp_forwarding.hpp"
#include "zolvcore/tunnel/udp_forwarding.hpp"

namespace zolvcore::tunnel {
namespace {

/// A remote user is waiting, so attempts follow closely, and not for long.
constexpr Backoff::Policy connect_policy{.spread = 0.5, .multiplier = 1.5, .maximum = 100ms};
constexpr Duration connect_patience = 10s;

Task<Result<TunnelConnection>> connect_with_retries(const DataChannelArgs& args) {
    const Instant deadline = Clock::now() + connect_patience;
    Backoff backoff{connect_policy};
    while (true) {
        auto connection = co_await args.transport->connect(args.server_address);
        if (connection) co_return connection;

        const Instant next_attempt = Clock::now() + backoff.next_pause();
        if (next_attempt > deadline) {
            const auto& [text, resolved] = args.server_address;
            co_return fail("Failed to connect to {}: {}", resolved ? resolved->to_string() : text, connection.error());
        }
        co_await sleep_until(next_attempt);
    }
}

Task<Result<>> run_data_channel(const DataChannelArgs& args) {
    const TunnelServiceConfig& service = args.service;
    auto connection = co_await connect_with_retries(args);
    if (!connection) co_return fail(connection.error());
    connection->hint({.nodelay = service.nodelay});
    StreamPtr stream = std::move(connection->stream);

    const Bytes hello = encode_hello(HelloVariant::data_channel, args.session_key);
    if (const auto written = co_await stream->write_all(hello); !written) co_return written;
    const auto command = co_await read_message(*stream, word_size, decode_data_command, "data command");
    if (!command) co_return fail(command.error());

    if (*command == TunnelDataCommand::forward_tcp) {
        if (service.kind != TunnelServiceKind::tcp) {
            co_return fail("Expect TCP traffic. Please check the configuration.");
        }
        co_return co_await forward_tcp_data_channel(std::move(stream), service.local_address);
    }
    if (service.kind != TunnelServiceKind::udp) co_return fail("Expect UDP traffic. Please check the configuration.");
    co_return co_await forward_udp_data_channel(std::move(stream), service.local_address, service.prefer_ipv6);
}

}  // namespace

Task<> data_channel_task(std::shared_ptr<const DataChannelArgs> args) {
    std::ignore = co_await run_data_channel(*args);
}

}  // namespace zolvcore::tunnel
