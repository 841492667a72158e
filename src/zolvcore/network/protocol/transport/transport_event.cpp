#include "zolvcore/network/protocol/transport/transport_event.hpp"

#include "zolvcore/network/protocol/transport/transport.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

constexpr logging::Target log{"zolvcore::network::protocol::transport::transport"};

}  // namespace

TransportEventRegistry& transport_event_registry() {
    static TransportEventRegistry registry;
    return registry;
}

Task<> publish_transport_event(ConnectionHandle connection, TransportEvent event) {
    auto access = co_await read_connection(connection);
    const TransportData* transport = transport_data(*access);
    if (!transport) {
        log.error("Unable to publish transport event as no transport data is available");
        co_return;
    }
    const auto executor = transport->executor;
    access.release();

    if (!co_await executor.send({std::move(connection), std::move(event)})) {
        log.error("Unable to publish transport event because task executor channel is closed");
    }
}

Task<> callback_executor_task(Receiver<QueuedEvent> events) {
    while (const auto queued = co_await events.receive()) {
        // A copy, because the list may grow while a handler waits.
        const auto handlers = transport_event_registry()[queued->event.index()];
        for (const auto& handler : handlers) co_await handler(queued->connection, queued->event);
    }
}

}  // namespace zolvcore::network::protocol::transport
