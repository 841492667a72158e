// Runs the service table, the routes, the hosts file and the relay without a manager or a networks handler.
//
// It takes commands from standard input, one on each line, and logs to standard error:
//     port NETWORK [PORT]                      a network's gateway port becomes known, or unknown
//     add TENANT ONION NETWORK ADDRESS PORT    these two change the table only
//     remove TENANT ADDRESS PORT
//     drop TENANT                              removes all of a tenant's services
//     apply                                    updates the routes and the hosts file, then logs "Applied"
//     hold                                     takes the repository for writing and never lets go
#include <iostream>

#include "base/text.hpp"
#include "user_agent/hosts_file/hosts_file.hpp"
#include "user_agent/services/services.hpp"
#include "zolvcore/networks_handler/network_entry.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/routing/routing.hpp"

using namespace user_agent;

namespace {

constexpr logging::Target driver_log{"routing_driver"};

class StandardErrorLogger final : public logging::Logger {
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void log(const logging::Record& record) override { fmt::print(stderr, "{}\n", record.message); }
    void flush() override {}
};

using Words = std::vector<std::string>;

std::uint16_t number(const std::string& text) {
    return parse_integer<std::uint16_t>(text).value();
}

Task<> set_port(std::string network, std::optional<std::uint16_t> port) {
    auto networks = co_await write_networks();
    const auto old_port = networks_handler::get_network_gateway_port(*networks, network);
    networks->insert_or_assign(network, NetworkEntry{.identifier = network, .network_port = port});
    networks.release();
    co_await pub_sub::publish(networks_handler::GatewayPortChangedEvent{network, old_port, port});
}

Task<> hold_repository() {
    const auto repository = co_await write_repository();
    driver_log.info("Holding");
    co_await sleep_forever();
}

Task<> obey(Words command) {
    const std::string& verb = command.at(0);
    if (verb == "port") {
        co_await set_port(command.at(1), command.size() > 2 ? std::optional{number(command[2])} : std::nullopt);
    } else if (verb == "add") {
        services::add_service(*co_await service_handler_write(),
                              {.onion_address = command.at(2),
                               .network = command.at(3),
                               .description = {.virtual_port = number(command.at(5))},
                               .address = command.at(4),
                               .tenant_id = number(command.at(1))});
    } else if (verb == "remove") {
        const auto table = co_await service_handler_write();
        table->remove_service(command.at(2), number(command.at(3)), number(command.at(1)));
    } else if (verb == "drop") {
        spawn(services::remove_tenant_services(number(command.at(1))));
    } else if (verb == "apply") {
        co_await services::update_routes();
        co_await hosts_file::update_hosts_file();
        driver_log.info("Applied");
    } else if (verb == "hold") {
        co_await hold_repository();
    } else {
        panic("unknown command");
    }
}

}  // namespace

int main() {
    static StandardErrorLogger logger;
    logging::set_logger(logger);
    logging::set_max_level(logging::Level::info);
    if (!start_runtime(2)) return 1;

    block_on(routing::start_routing());
    for (std::string line; std::getline(std::cin, line);) {
        const auto parts = words(line);
        block_on(obey({parts.begin(), parts.end()}));
    }
    exit_process(0);
}
