#include "zolvcore/ipc/server.hpp"

#include "base/async/runtime.hpp"
#include "base/net/accept_loop.hpp"
#include "zolvcore/ipc/credentials.hpp"
#include "zolvcore/ipc/limits.hpp"
#include "zolvcore/ipc/session.hpp"

namespace zolvcore::ipc {
namespace {

constexpr logging::Target log{"zolvcore::ipc::server::server"};

constexpr std::string_view host = "127.0.0.1";
constexpr std::uint16_t port = 11037;
constexpr int bind_retries = 6;
constexpr auto bind_pause = 3s;

std::map<std::string, std::string> link_events(const SubscriptionTable& subscriptions) {
    std::map<std::string, std::string> links;
    for (const auto& [subscription, events] : subscriptions) {
        for (const auto& event : events) {
            links[event] = subscription;
            log.debug(R"(Successfully linked "{}" event to "{}" subscription)", event, subscription);
        }
    }
    return links;
}

Task<Result<TcpListener>> bind_port() {
    for (int retry = 0; retry < bind_retries; ++retry) {
        if (auto listener = TcpListener::bind(host, port)) co_return listener;
        log.warn("Unable to start IPC Server on {}:{}. Will retry in 3 seconds...", host, port);
        co_await sleep_for(bind_pause);
    }
    if (auto listener = TcpListener::bind(host, port)) co_return listener;
    co_return fail("Unable to start IPC Server on {}:{}. We waited too long. Stopped.", host, port);
}

Result<> issue_credentials(Endpoint& endpoint) {
    const IpcMode mode = read_encrypted_ipc_setting();
    auto token = create_ipc_token();
    if (!token) return fail("Unable to create IPC authentication token: {}", token.error());
    endpoint.token = std::move(*token);
    if (mode == IpcMode::cleartext) return ok;

    auto tls = load_ipc_tls_config();
    if (!tls) return fail("Unable to load TLS config for IPC server: {}", tls.error());
    endpoint.tls = std::move(*tls);
    return ok;
}

Task<Result<TcpListener>> open_endpoint(Endpoint& endpoint) {
    auto listener = co_await bind_port();
    if (!listener) co_return listener;
    const auto issued = co_await blocking([&] { return issue_credentials(endpoint); });
    if (!issued) co_return fail(issued.error());
    if (const auto listening = listener->listen(); !listening) {
        co_return fail("Unable to start IPC Server on {}:{}: {}", host, port, listening.error());
    }
    co_return listener;
}

}  // namespace

Task<> run_ipc_server(IpcTables tables) {
    const auto endpoint = std::make_shared<Endpoint>();
    endpoint->address = *SocketAddress::of(host, port);
    endpoint->event_links = link_events(tables.subscriptions);
    endpoint->quota = std::make_shared<ConnectionQuota>(connections_per_user);
    endpoint->budget = std::make_shared<ByteBudget>(bytes_per_user, stalled_reader);
    endpoint->answering = std::make_shared<KeyedTurns>(messages_handled_per_user);
    endpoint->past_budget = std::make_shared<KeyedTurns>(requests_past_budget_per_user);
    endpoint->long_work = std::make_shared<Turns>(long_messages_worked_at_once);
    endpoint->tables = std::move(tables);

    auto listener = co_await open_endpoint(*endpoint);
    if (!listener) {
        log.error("{}", listener.error());
        co_return;
    }
    log.info("Started IPC Server on {}:{} with {} IPC", host, port, endpoint->tls ? "Encrypted" : "Cleartext");
    co_await accept_forever(std::move(*listener), std::make_shared<Turns>(clients_being_identified),
                            std::bind_front(handle_ipc_connection, endpoint),
                            [](const Error& error) { log.error("Unable to accept an IPC client: {}", error); });
}

}  // namespace zolvcore::ipc
