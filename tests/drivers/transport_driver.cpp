// Runs one transport with no tenant lifecycle around it, and prints what the lifecycle would hear.
//
//   transport_driver SOCKS_PORT TENANT_FILE
//   transport_driver SOCKS_PORT --enrol ACTIVATION_CODE
//
// Commands on the standard input: "code MFA_CODE", "watch" (the network) and "unwatch".
#include <iostream>

#include "user_agent/config/loader.hpp"
#include "zolvcore/config/identity.hpp"
#include "zolvcore/logger/logger.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/network/protocol/transport/compliance/smart_switch.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/network/protocol/transport/transport.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"
#include "zolvcore/system/smart_switch/smart_switch.hpp"

namespace {

using namespace zolvcore;
using namespace network::protocol::transport;
using network::connection::ConnectionState;
using network::connection::ConnectionStatusEvent;

TenantHandle tenant;
ConnectionHandle connection;

Task<> print(std::string line) {
    std::cout << "heard: " + line + "\n" << std::flush;
    co_return;
}

template <class Event>
void print_events(std::string (*describe)(const Event&)) {
    subscribe_transport_event<Event>([describe](ConnectionHandle, Event event) { return print(describe(event)); });
}

void print_all_events() {
    print_events<event::ListInfo>([](const auto& list) { return fmt::format("{} services", list.services.size()); });
    print_events<event::Mfa>([](const auto& mfa) { return fmt::format("MFA step {}", std::to_underlying(mfa.kind)); });
    print_events<event::NewConf>([](const auto& conf) { return "new identity " + conf.bundle.name; });
    print_events<event::AuthComplianceCheckFailed>([](const auto&) { return std::string{"policy violation"}; });

    pub_sub::spawn_subscriber<InitTokenResult>([](InitTokenResult result) {
        return print(result.bundle ? "enrolled " + result.bundle->name : "refused: " + result.error.value_or(""));
    });
    pub_sub::spawn_subscriber<system::smart_switch::NetworkChangeEvent>([](auto) { return print("network change"); });
    pub_sub::spawn_subscriber<ConnectionStatusEvent>([](ConnectionStatusEvent status) {
        return print(status.state == ConnectionState::idle ? "stopped" : "running");
    });
}

Task<Connection> user_transport(Path file) {
    tenant = user_agent::config::new_tenant_config(file);
    (co_await user_agent::config::load_config_file(tenant)).value();
    const auto record = co_await read_tenant_data(tenant);
    const UserAuthentication user{extract_tenant_private_key(*record).value(), extract_tenant_certificate(*record)};
    co_return create_transport(get_manager_onion_address(*record).value(), user, tenant).value();
}

Connection enrolment_transport(const std::string& code) {
    const auto manager = config::leading_onion_address(code).value() + ".onion";
    return create_transport(manager, InitTokenEnrolment{code}, nullptr).value();
}

Task<> start(std::vector<std::string> arguments) {
    print_all_events();
    Connection transport;
    if (arguments.at(1) == "--enrol") {
        transport = enrolment_transport(arguments.at(2));
    } else {
        transport = co_await user_transport(arguments[1]);
    }
    transport.host = "127.0.0.1";
    transport.port = parse_integer<std::uint16_t>(arguments[0]).value();
    transport.policy.retry_pause = 50ms;
    connection = make_locked<Connection>(std::move(transport));
    co_await spawn_connection_task(connection);
}

Task<> obey(std::string line) {
    if (line.starts_with("code ")) co_await submit_mfa_code(connection, line.substr(5));
    if (line == "watch") compliance::subscribe_smart_switch(*co_await write_tenant_data(tenant));
    if (line == "unwatch") compliance::unsubscribe_smart_switch(*co_await write_tenant_data(tenant));
}

}  // namespace

int main(int argc, char** argv) {
    start_runtime(2).value();
    logger::init_logger("Driver", logger::console_logger_config("Driver", logging::Level::debug));
    block_on(start({argv + 1, argv + argc}));
    for (std::string line; std::getline(std::cin, line);) block_on(obey(line));
    exit_process(0);
}
