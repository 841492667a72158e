#include "zolvcore/network/protocol/tcp_reachability/tcp_reachability.hpp"

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "zolvcore/network/connection/connection.hpp"

namespace zolvcore::network::protocol::tcp_reachability {
namespace {

using namespace connection;

constexpr logging::Target log{"zolvcore::network::protocol::tcp_reachability::tcp_reachability"};

struct TcpReachabilitySucceeded {};

struct TcpReachability {
    Sender<TcpReachabilitySucceeded> report;
};

Task<> reachability_setup(ConnectionHandle handle) {
    const auto connection = co_await read_connection(handle);
    if (const auto* probe = connection->data<TcpReachability>()) {
        probe->report.try_send({});
    } else {
        log.error("Unable to setup callback as specified data does not match protocol");
    }
    close_with_no_reconnection(*connection);
}

}  // namespace

Task<bool> probe_tcp_reachability(std::string host, std::uint16_t port, Duration limit) {
    auto [sender, report] = make_oneshot<TcpReachabilitySucceeded>();
    auto handle = make_locked<Connection>(Connection{
        .host = std::move(host),
        .port = port,
        .policy = {.retry_pause = 1s, .connect_timeout = 1s, .max_attempts = 3},
        .initial_handlers = {.setup = reachability_setup},
        .initial_protocol_data = TcpReachability{std::move(sender)},
    });
    co_await spawn_connection_task(handle);

    // The record goes with its task, and the channel with the record: that is how giving up is told.
    const Weak<Connection> probe = std::exchange(handle, nullptr);
    if (const auto answer = co_await with_timeout(limit, report.receive())) co_return answer->has_value();
    if (const auto still_trying = probe.lock()) co_await close_with_no_reconnection(still_trying);
    co_return false;
}

}  // namespace zolvcore::network::protocol::tcp_reachability
