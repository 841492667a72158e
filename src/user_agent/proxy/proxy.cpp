#include "user_agent/proxy/proxy.hpp"

#include "base/text.hpp"
#include "zolvcore/network/protocol/control_commands/commands.hpp"
#include "zolvcore/networks_handler/networks_handler.hpp"
#include "zolvcore/settings/settings.hpp"

namespace user_agent::proxy {
namespace {

constexpr logging::Target log{"user_agent::proxy::proxy"};

std::string proxy_option(std::string_view type) {
    if (type == "HTTP") return "HTTPProxy";
    return type == "SOCKS5" ? "Socks5Proxy" : "HTTPSProxy";
}

}  // namespace

Task<Result<>> update_proxy_status(bool enabled) {
    if (const auto saved = co_await zolvcore::settings::set_setting_value("Proxy_enabled", enabled); !saved) {
        log.error("Unable to update proxy status in setting: {}", saved.error());
        co_return saved;
    }
    co_await networks_handler::reconfigure_networks();
    co_return ok;
}

Task<> apply_proxy_setting(std::string network) {
    const auto enabled = settings::get_setting_value<bool>("Proxy_enabled");
    if (!enabled) {
        log.error("{}", settings::get_setting("Proxy_enabled")
                            ? "Bad type for Proxy enabled setting while checking it after control connection"
                            : "Cannot get Proxy enabled setting for control action");
    }
    if (enabled != true) co_return;

    const auto type = settings::get_setting_value<std::string>("Proxy_type");
    const auto address = settings::get_setting_value<std::string>("Proxy_ip_address");
    const auto port = settings::get_setting_value<std::int32_t>("Proxy_port");
    if (!type || !address || !port || !narrow<std::uint16_t>(*port)) {
        log.error("Unable to enable proxy as proxy parameters are incorrect");
        co_return;
    }
    co_await network::protocol::control_commands::queue_set_conf(network, proxy_option(*type),
                                                                 fmt::format("{}:{}", *address, *port));
}

}  // namespace user_agent::proxy
