// Works the reverse tunnels by orders on standard input, one JSON array a line: the order's name, then its arguments.
// Each order runs as a task on the agent strand and is answered with one line. tunnel_driver.py is the other end.
#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "zolvcore/logger/logger.hpp"
#include "zolvcore/tunnel/client.hpp"
#include "zolvcore/tunnel/tunnel.hpp"

namespace zolvcore::tunnel {
namespace {

constexpr logging::Target log{"tunnel_driver"};

const std::map<std::string, TunnelTransportKind> transport_kinds{
    {"tcp", TunnelTransportKind::tcp},
    {"tls", TunnelTransportKind::tls},
    {"noise", TunnelTransportKind::noise},
    {"websocket", TunnelTransportKind::websocket},
};

TunnelTransportConfig transport_of(const Json& options) {
    return {
        .kind = transport_kinds.at(options.at("kind")),
        .tcp = {.proxy = text_member(options, "proxy")},
        .tls = {{.trusted_root_file = text_member(options, "trusted_root_file")}},
        .noise = {{options.value("pattern", ""), text_member(options, "local_private_key"),
                   text_member(options, "remote_public_key")}},
        .websocket = {{.tls = options.value("tls", false)}},
    };
}

TunnelClientConfig config_of(const Json& options) {
    const TunnelServiceConfig service{
        .name = options.at("name"),
        .local_address = options.at("local_address"),
        .token = options.at("token"),
        .kind = options.value("udp", false) ? TunnelServiceKind::udp : TunnelServiceKind::tcp,
        .prefer_ipv6 = options.value("prefer_ipv6", false),
    };
    return {options.at("server_address"),
            transport_of(options),
            {{service.name, service}},
            std::chrono::seconds{options.value("heartbeat_timeout", 0)}};
}

Sender<std::monostate> shutdown_sender;

Task<> run_client(TunnelClientConfig config, Receiver<std::monostate> shutdown) {
    const auto outcome = co_await run_tunnel_client(std::move(config), std::move(shutdown), {});
    log.info("Run ended: {}", outcome ? "ok" : outcome.error().text);
}

Task<> publish_all(Json portals) {
    std::vector<Task<>> tasks;
    for (const Json& it : portals) {
        tasks.push_back(tunnels().publish_portal_service({it.at("manager"), it.at("server_host"), it.at("server_port"),
                                                          it.at("uuid"), it.at("ip"), it.at("port"), it.at("token")}));
    }
    co_await join_all(std::move(tasks));
}

Task<Result<>> carry_out(Json order) {
    const std::string name = order.at(0);
    if (name == "move") co_return co_await tunnels().move_tunnel_service(order.at(1), order.at(2), order.at(3));
    if (name == "publish") co_await publish_all(order.at(1));
    if (name == "remove") co_await tunnels().remove_tunnel_service(order.at(1));
    if (name == "shut_down") shutdown_sender = {};
    if (name == "run") {
        auto [sender, receiver] = make_oneshot<std::monostate>();
        shutdown_sender = std::move(sender);
        spawn(run_client(config_of(order.at(1)), std::move(receiver)));
    }
    co_return ok;
}

Task<> answer(Json order) {
    const auto outcome = co_await carry_out(std::move(order));
    // Standard input is a socket, which keeps the answers apart from the log.
    std::ignore = write_all(STDIN_FILENO, outcome ? "ok\n" : outcome.error().text + "\n");
}

}  // namespace
}  // namespace zolvcore::tunnel

int main() {
    using namespace zolvcore;
    logger::init_logger("driver", logger::console_logger_config("driver", logger::Level::debug));
    start_runtime(std::thread::hardware_concurrency()).value();
    for (std::string line; std::getline(std::cin, line);) spawn(tunnel::answer(parse_json(line).value()));
    exit_process(0);
}
