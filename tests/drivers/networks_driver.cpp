// The networks handler on its own. Each line of the input starts an operation, without waiting for earlier ones, and
// its outcome is logged as "<line> => <outcome>". The networks' events are logged too.
#include <iostream>

#include "base/text.hpp"
#include "user_agent/proxy/proxy.hpp"
#include "user_agent/settings/settings.hpp"
#include "user_agent/tenant/network.hpp"
#include "zolvcore/config/workspace.hpp"
#include "zolvcore/logger/logger.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/network/protocol/control_commands/control_commands.hpp"
#include "zolvcore/network/protocol/control_commands/onion_services.hpp"
#include "zolvcore/network/protocol/control_events/control_events.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace user_agent {
namespace {

using namespace network::protocol::control_commands;
using namespace network::protocol::control_events;
using namespace networks_handler;

constexpr logging::Target log{"driver"};

const std::string corp = "corp.example";
const std::string onion = std::string(56, 'o') + ".onion";

std::optional<tenant::NetworkUse> use;
AddOnionEvent published;

std::string outcome_of(const Result<>& result) {
    return result ? "ok" : result.error().text;
}

template <class Answer>
Task<std::string> outcome_of(Receiver<Answer> channel) {
    const auto answer = co_await channel.receive();
    co_return answer ? fmt::to_string(*answer) : "closed";
}

/// `user` goes into every command that takes a name, and the rest is fixed.
Task<> queue_every_word(std::string user) {
    const std::string public_key = std::string(43, 'P') + '=';
    const std::string private_key = std::string(43, 'S') + '=';
    co_await queue_add_pub_key(corp, onion, "org", user, public_key, -5);
    co_await queue_del_pub_key(corp, onion, "org", user);
    co_await queue_del_pub_key_onion(corp, onion);
    co_await queue_clear_old_pub_keys_flag(corp, 6);
    co_await queue_clear_old_pub_keys_onion_flag(corp, onion, 7);
    co_await queue_add_priv_key(corp, onion, "org", user, private_key, 8);
    co_await queue_clear_old_priv_keys_flag(corp, 9);
    co_await queue_clear_old_priv_keys_username_org_flag(corp, "org", user, 10);
    co_await queue_set_conf(corp, "Socks5Proxy", "10.0.0.1:1080");
    co_await queue_enable_authentication(corp);
    co_await queue_disable_authentication(corp);
}

/// A command whose reply takes the connection's task `seconds` to handle, as a reply does whose subscribers are slow.
Task<Result<>> queue_slowly_handled(std::chrono::seconds seconds) {
    const auto slowly = [seconds](ConnectionHandle, std::string) -> Task<> {
        log.info("handling a reply for {} s", seconds.count());
        co_await sleep_for(seconds);
    };
    co_return co_await queue_control_command(corp, {"getinfo circuit-status", slowly});
}

Task<std::string> perform(std::string verb, std::string argument) {
    if (verb == "add") co_return outcome_of(co_await add_network(argument));
    if (verb == "proxy") co_return outcome_of(co_await proxy::update_proxy_status(argument == "on"));
    if (verb == "info") co_return fmt::to_string(co_await get_network_info(argument));
    if (verb == "circuits") co_return co_await outcome_of(co_await queue_get_circuits(corp));
    if (verb == "trace") {
        const TraceabilityLoggerConfig config{"file", argument, "%F %T", 10};
        co_return co_await outcome_of(co_await queue_configure_traceability_logger(corp, config));
    }
    if (verb == "publish") {
        const HiddenServiceConfig service{.name = "web",
                                          .ip_address = argument,
                                          .ed25519_key = published.service.ed25519_key,
                                          .port = 8080,
                                          .virtual_port = 80};
        auto turn = co_await take_onion_turn(corp, service.name);
        co_return outcome_of(co_await update_hidden_service(turn, published.onion_address, service));
    }
    // The onion address that the next publish replaces.
    if (verb == "previous") published.onion_address = argument;
    if (verb == "delete") co_await delete_network(argument);
    if (verb == "prune") co_await tenant::remove_unused_networks();
    if (verb == "use") use.emplace(argument);
    if (verb == "release") use.reset();
    if (verb == "words") co_await queue_every_word(argument);
    if (verb == "slow") {
        co_return outcome_of(co_await queue_slowly_handled(std::chrono::seconds{parse_integer<int>(argument).value()}));
    }
    co_return "ok";
}

Task<> run_line(std::string line) {
    const auto [verb, argument] =
        split_once(line, " ").value_or(std::pair<std::string_view, std::string_view>{line, ""});
    const auto outcome = co_await perform(std::string{verb}, std::string{argument});
    log.info("{} => {}", line, outcome);
}

Task<> on_port_changed(GatewayPortChangedEvent event) {
    log.info("port of {}: {} to {}", event.network, event.old_port.value_or(0), event.new_port.value_or(0));
    co_return;
}

Task<> on_circuit_built(ControlEventsCircBuiltEvent event) {
    log.info("circuit {} of {}", event.circ_number, event.network);
    co_return;
}

Task<> on_onion_added(AddOnionEvent event) {
    log.info("published {}", event.onion_address);
    published = std::move(event);
    co_return;
}

Task<> start() {
    logger::init_logger("driver", logger::console_logger_config("driver", logging::Level::debug));
    zolvcore::config::init_workspace().value();
    co_await settings::init_settings();
    pub_sub::spawn_subscriber<GatewayPortChangedEvent>(on_port_changed);
    pub_sub::spawn_subscriber<ControlEventsCircBuiltEvent>(on_circuit_built);
    pub_sub::spawn_subscriber<AddOnionEvent>(on_onion_added);
    co_await init_networks_handler();
}

}  // namespace
}  // namespace user_agent

int main() {
    base::start_runtime(2).value();
    base::block_on(user_agent::start());
    for (std::string line; std::getline(std::cin, line);) base::spawn(user_agent::run_line(line));
    base::exit_process(EXIT_SUCCESS);
}
