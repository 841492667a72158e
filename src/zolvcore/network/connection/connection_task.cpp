// The task that owns a connection's socket, from its launch to its end.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/net/tcp.hpp"
#include "zolvcore/network/connection/connection.hpp"
#include "zolvcore/network/connection/mailbox.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::connection {
namespace {

constexpr logging::Target log{"zolvcore::network::connection::connection"};

constexpr std::size_t read_size = 1024;
/// How long a close waits behind bytes that the peer does not take.
constexpr Duration write_grace = 2s;

enum class Outcome : std::uint8_t { retry, reset, stop };

class ConnectionTask {
public:
    ConnectionTask(ConnectionHandle handle, const Connection& connection)
        : handle_(std::move(handle)),
          mailbox_(connection.mailbox),
          policy_(connection.policy),
          host_(connection.host),
          port_(connection.port) {}

    static Task<> run_connection(ConnectionTask task, std::shared_ptr<Mailbox> predecessor) {
        if (predecessor) co_await predecessor->wait_until_ended();
        if (task.mailbox_->is_ending()) {
            log.debug("Connection asked for closing before starting");
        } else {
            co_await task.run();
        }
        task.mailbox_->mark_ended();
    }

private:
    Task<> run() {
        Outcome outcome = Outcome::retry;
        while (outcome == Outcome::retry) outcome = co_await attempt();

        const auto state = outcome == Outcome::reset ? ConnectionState::closed : ConnectionState::idle;
        co_await publish_connection_event(state);
    }

    Task<Outcome> attempt() {
        co_await start_afresh();
        auto connected =
            co_await race(next_order(), TcpStream::connect(host_, port_), sleep_for(policy_.connect_timeout));
        // No protocol has run yet, so there is nothing to tear down.
        if (const Order* order = std::get_if<0>(&connected)) co_return announce(co_await obey(*order));

        Outcome outcome{};
        if (auto* stream = std::get_if<1>(&connected); !stream) {
            outcome = co_await apply_reconnection_policy(timeout_text());
        } else if (!*stream) {
            outcome = co_await apply_reconnection_policy(
                fmt::format("Connection failed to {} : {}. Stop retrying to connect.", address(), stream->error()));
        } else {
            outcome = co_await run_established(std::move(**stream));
        }
        announce(outcome);
        co_await run_protocol_callback(&StateHandlerSet::teardown);
        co_return outcome;
    }

    Task<> start_afresh() {
        auto connection = co_await write_connection(handle_);
        if (policy_.refresh_address) std::tie(host_, port_) = std::tie(connection->host, connection->port);
        connection->handlers = connection->initial_handlers;
        connection->protocol_data = connection->initial_protocol_data;
        connection.release();

        was_established_ = false;
        log.info("Trying to connect to {}...", address());
        co_await publish_connection_event(ConnectionState::connecting);
    }

    Task<Outcome> run_established(TcpStreamPtr stream) {
        // Each write is a whole request; holding it back for the next would only delay its answer.
        std::ignore = stream->set_option(IPPROTO_TCP, TCP_NODELAY, 1);
        log.info("Connection established to {}", address());
        co_await publish_connection_event(ConnectionState::established);
        log.debug("Connection established to {}", address());
        retries_ = 0;
        was_established_ = true;
        co_await run_protocol_callback(&StateHandlerSet::setup);

        const auto order = co_await serve(*stream);
        stream.reset();
        if (order) co_return co_await obey(*order);

        log.debug("Connection closed by peer: {}.", address());
        co_await run_protocol_callback(&StateHandlerSet::peer_closed);
        co_return co_await apply_reconnection_policy(timeout_text());
    }

    /// Moves bytes both ways until an order comes, or (yielding nothing) the peer goes.
    Task<std::optional<Order>> serve(TcpStream& stream) {
        std::array<std::uint8_t, read_size> buffer;
        while (true) {
            // Messages first: once a callback has asked for a close, it is given no further bytes.
            if (const auto order = co_await write_queued(stream)) {
                // Closing with unread bytes resets the connection, so the peer is told in order first.
                std::ignore = co_await stream.shutdown_write();
                co_return order;
            }
            const auto woken = co_await race(mailbox_->wait_for_message(), stream.read_some(buffer));
            const auto* count = std::get_if<1>(&woken);
            if (!count) continue;
            if (count->value_or(0) == 0) co_return std::nullopt;
            co_await run_protocol_callback(&StateHandlerSet::read, Bytes(buffer.begin(), buffer.begin() + **count));
        }
    }

    /// Empties the mailbox into the stream, up to the first order.
    Task<std::optional<Order>> write_queued(TcpStream& stream) {
        while (const auto message = mailbox_->try_receive()) {
            if (const Order* order = std::get_if<Order>(&*message)) co_return *order;

            const auto written = co_await race(stream.write_all(std::get<Bytes>(*message)), order_overdue());
            const auto* result = std::get_if<0>(&written);
            if (!result) co_return co_await next_order();
            if (!*result) {
                log.error("Failed to write to stream: {}", result->error());
                continue;
            }
            co_await run_protocol_callback(&StateHandlerSet::written);
        }
        co_return std::nullopt;
    }

    Task<> order_overdue() {
        co_await mailbox_->wait_for_order();
        co_await sleep_for(write_grace);
    }

    /// For the times without a stream: bytes are dropped, and interrupt nothing.
    Task<Order> next_order() {
        while (true) {
            co_await mailbox_->wait_for_message();
            const auto message = mailbox_->try_receive();
            if (const Order* order = std::get_if<Order>(&*message)) co_return *order;
            log.warn("Unable to send message as tcp stream is not ready");
        }
    }

    Task<Outcome> obey(Order order) {
        if (const auto ending = acknowledge(order)) co_return *ending;
        co_return co_await apply_reconnection_policy(timeout_text());
    }

    /// How the order ends the task; nothing when it leaves that to the policy.
    std::optional<Outcome> acknowledge(Order order) const {
        switch (order) {
            case Order::close_with_no_reconnection: log.debug("Closing TCP stream {}", address()); return Outcome::stop;
            case Order::reset: log.debug("Resetting TCP stream {}", address()); return Outcome::reset;
            case Order::close_then_apply_reconnection_policy: break;
        }
        log.debug("Closing TCP stream {} and applying reconnection policy", address());
        return std::nullopt;
    }

    Task<Outcome> apply_reconnection_policy(std::string last_words) {
        if (policy_.max_attempts) {
            if (retries_ >= *policy_.max_attempts) {
                log.error("{}", last_words);
                co_return Outcome::stop;
            }
            ++retries_;
            // An established connection resets the count, so only the pause keeps a peer that accepts and then
            // refuses from making this spin.
            if (!was_established_) co_return Outcome::retry;
        }

        const Instant end_of_pause = Clock::now() + policy_.retry_pause;
        while (true) {
            const auto woken = co_await race(next_order(), sleep_until(end_of_pause));
            const Order* order = std::get_if<Order>(&woken);
            if (!order) co_return Outcome::retry;
            if (const auto ending = acknowledge(*order)) co_return *ending;
        }
    }

    Outcome announce(Outcome outcome) {
        if (outcome == Outcome::retry) {
            log.info("Retrying connection to {}", address());
        } else {
            mailbox_->mark_ending();
            log.info("{} connection signal received on connection established to {}",
                     outcome == Outcome::reset ? "Reset" : "Stop", address());
        }
        return outcome;
    }

    template <class Callback, class... Arguments>
    Task<> run_protocol_callback(Callback StateHandlerSet::* which, Arguments... arguments) {
        // A copy, because the callback may install another set.
        const Callback callback = (co_await read_connection(handle_))->handlers.*which;
        if (!callback) co_return;
        mailbox_->set_occupied(true);
        co_await callback(handle_, std::move(arguments)...);
        mailbox_->set_occupied(false);
    }

    Task<> publish_connection_event(ConnectionState state) {
        (co_await write_connection(handle_))->state = state;
        mailbox_->set_occupied(true);
        co_await pub_sub::publish(ConnectionStatusEvent{handle_, state});
        mailbox_->set_occupied(false);
    }

    std::string address() const { return join_host_port(host_, port_); }
    std::string timeout_text() const { return fmt::format("Connection timeout on {}. Stop retrying.", address()); }

    ConnectionHandle handle_;
    std::shared_ptr<Mailbox> mailbox_;
    ReconnectionPolicy policy_;
    std::string host_;
    std::uint16_t port_;
    int retries_ = 0;  ///< Since the last established connection.
    bool was_established_ = false;
};

}  // namespace

void spawn_connection_task(const ConnectionHandle& handle, Connection& connection) {
    if (has_live_task(connection)) {
        log.warn("We asked for launching connection but the specified connection is already started. Aborted");
        return;
    }
    auto predecessor = std::exchange(connection.mailbox, std::make_shared<Mailbox>());
    spawn(ConnectionTask::run_connection({handle, connection}, std::move(predecessor)));
}

Task<> spawn_connection_task(ConnectionHandle handle) {
    spawn_connection_task(handle, *co_await write_connection(handle));
}

}  // namespace zolvcore::network::connection
