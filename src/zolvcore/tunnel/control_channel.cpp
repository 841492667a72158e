#include "zolvcore/tunnel/control_channel.hpp"

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "zolvcore/tunnel/backoff.hpp"
#include "zolvcore/tunnel/data_channel.hpp"
#include "zolvcore/tunnel/helper.hpp"
#include "zolvcore/tunnel/protocol.hpp"

namespace zolvcore::tunnel {
namespace {

/// A session that lasted longer than this had worked, so its failure is a first one again.
constexpr Duration healthy_session = 3s;

struct TunnelControlChannel {
    TunnelServiceConfig service;
    std::string server_address;
    TransportPtr transport;
    Duration heartbeat_timeout;
};

/// Yields the session key.
Task<Result<Sha256Digest>> log_in(Stream& stream, const TunnelServiceConfig& service) {
    const Bytes our_hello = encode_hello(HelloVariant::control_channel, sha256(bytes_of(service.name)));
    if (const auto written = co_await stream.write_all(our_hello); !written) co_return fail(written.error());
    const auto hello = co_await read_message(stream, hello_size, decode_hello, "server's hello");
    if (!hello) co_return fail(hello.error());
    const auto nonce = nonce_of(*hello);
    if (!nonce) co_return nonce;

    const Sha256Digest session_key = auth_digest(service.token, *nonce);
    if (const auto written = co_await stream.write_all(session_key); !written) co_return fail(written.error());
    const auto reply = co_await read_message(stream, word_size, decode_auth_reply, "authentication reply");
    if (!reply) co_return fail(reply.error());
    if (*reply != TunnelAuthReply::ok) co_return auth_failed_error(*reply, service.name);
    co_return session_key;
}

Task<Result<TunnelControlCommand>> next_command(Stream& stream, Duration heartbeat_timeout) {
    auto reading = read_message(stream, word_size, decode_control_command, "control command");
    if (heartbeat_timeout == 0s) co_return co_await std::move(reading);
    co_return (co_await with_timeout(heartbeat_timeout, std::move(reading))).value_or(fail("Heartbeat timed out"));
}

/// One session, from the lookup to the failure that ends it.
Task<Result<>> run_control_channel(const TunnelControlChannel& channel) {
    // Resolved once for the session, so that its data channels reach the same server.
    TunnelServerAddress address{channel.server_address};
    if (const auto resolved = co_await resolve_socket_addr(address); !resolved) co_return resolved;
    const auto connection = co_await channel.transport->connect(address);
    if (!connection) co_return fail("Failed to connect to {}: {}", address.text, connection.error());
    connection->hint({.nodelay = true});

    const auto session_key = co_await log_in(*connection->stream, channel.service);
    if (!session_key) co_return fail(session_key.error());
    const auto args = std::make_shared<DataChannelArgs>(channel.service, address, channel.transport, *session_key);

    while (true) {
        const auto command = co_await next_command(*connection->stream, channel.heartbeat_timeout);
        if (!command) co_return fail(command.error());
        if (*command == TunnelControlCommand::open_data_channel) spawn(make_strand(), data_channel_task(args));
    }
}

Task<> run_sessions(const TunnelControlChannel& channel) {
    Backoff backoff{{.spread = 0.2, .multiplier = 3, .maximum = channel.service.retry_interval}};
    while (true) {
        const Instant start = Clock::now();
        std::ignore = co_await run_control_channel(channel);
        if (Clock::now() - start > healthy_session) backoff.reset();
        co_await sleep_for(backoff.next_pause());
    }
}

Task<> control_channel_task(TunnelControlChannel channel, Receiver<std::monostate> stop) {
    co_await race(stop.receive(), run_sessions(channel));
}

}  // namespace

TunnelControlHandle start_service_control(TunnelServiceConfig service, std::string server_address,
                                          TransportPtr transport, Duration heartbeat_timeout) {
    auto [handle, stop] = make_oneshot<std::monostate>();
    TunnelControlChannel channel{std::move(service), std::move(server_address), std::move(transport),
                                 heartbeat_timeout};
    spawn(make_strand(), control_channel_task(std::move(channel), std::move(stop)));
    return handle;
}

}  // namespace zolvcore::tunnel
